; The per-user installer of Skyloom, built with makensis by scripts/windows-installer.sh, which
; passes the program's version and the two file lists it makes from the program folder:
;   VERSION         the project's version (CMake's project(VERSION))
;   OUT_FILE        where the installer goes (skyloom-<version>-setup.exe)
;   INSTALL_LIST    File lines for every file of the program folder, and nothing else
;   UNINSTALL_LIST  the Delete and RMDir lines that undo exactly those
;   SIZE_KB         the installed size, for the installed-programs list
;   ICON            assets/icon.ico
;
; It needs no administrator: it installs under %LOCALAPPDATA%\Programs\Skyloom, where the data
; folder beside the program (.skyloom) is writable, with a Start-menu entry and an uninstall
; entry of the user's own (HKCU). The uninstaller first closes a running Skyloom of this folder
; (and only of this folder) by its window, as closing the window does, so its agent stops and
; no file is in use; it keeps the data folder (the sign-in token, the agent versions) unless
; asked (the checkbox, or /REMOVEDATA with /S).

Unicode true
; The program is x86-64 only; a 64-bit installer also sees the registry and folders as it does.
Target amd64-unicode
ManifestSupportedOS all
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include Sections.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Skyloom"
!define PUBLISHER "Skyloom"
; How long a running Skyloom gets to stop its agent and end after its window is closed.
!define CLOSE_WAIT_MS 20000
; How long a Skyloom that is still starting gets to show its window, looked for this often.
!define START_POLL_MS 250
!define START_POLLS 80
; Room for the ids of 16,384 processes.
!define PID_BUFFER_BYTES 65536

Name "Skyloom"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\Skyloom"
BrandingText "Skyloom ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "Skyloom"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "Skyloom setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\skyloom.exe"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString STILL_RUNNING ${LANG_ENGLISH} "Skyloom is still running from $INSTDIR and did not close. Close it, then try again."
LangString STILL_RUNNING ${LANG_SIMPCHINESE} "Skyloom 仍在 $INSTDIR 运行且未能关闭。请关闭它后重试。"
LangString PROGRAM_SECTION ${LANG_ENGLISH} "Skyloom"
LangString PROGRAM_SECTION ${LANG_SIMPCHINESE} "Skyloom"
LangString DATA_SECTION ${LANG_ENGLISH} "Also remove my data (sign-in token, agent versions)"
LangString DATA_SECTION ${LANG_SIMPCHINESE} "同时删除我的数据（登录令牌、代理版本）"
LangString DATA_KEPT ${LANG_ENGLISH} "Your data stays in $INSTDIR\.skyloom."
LangString DATA_KEPT ${LANG_SIMPCHINESE} "您的数据保留在 $INSTDIR\.skyloom。"
LangString NOT_REMOVED ${LANG_ENGLISH} "Some files in $INSTDIR could not be removed."
LangString NOT_REMOVED ${LANG_SIMPCHINESE} "$INSTDIR 中有些文件未能删除。"

; A Skyloom of this folder found running: a handle to wait for it, and its process id.
Var RunningProcess
Var RunningId
; Its window, once it has one.
Var RunningWindow

; Finds a process whose program file is $INSTDIR\skyloom.exe (other programs, and Skyloom
; started from any other folder, are left alone) and sets RunningProcess (0 when there is
; none, else a handle the caller closes) and RunningId.
!macro DEFINE_FIND_RUNNING prefix
Function ${prefix}FindRunning
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $RunningProcess 0
  StrCpy $RunningId 0
  System::Alloc ${PID_BUFFER_BYTES}
  Pop $0
  System::Call "kernel32::K32EnumProcesses(p r0, i ${PID_BUFFER_BYTES}, *i .r1) i .r2"
  ${If} $2 <> 0
    IntOp $1 $1 / 4
    StrCpy $2 0
    ${DoWhile} $2 < $1
      IntOp $3 $2 * 4
      IntPtrOp $3 $0 + $3
      System::Call "*$3(i .r3)"
      IntOp $2 $2 + 1
      ; PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE
      System::Call "kernel32::OpenProcess(i 0x101000, i 0, i r3) p .r4"
      ${If} $4 P= 0
        ${Continue}
      ${EndIf}
      StrCpy $5 ""
      System::Call "kernel32::QueryFullProcessImageNameW(p r4, i 0, w .r5, *i ${NSIS_MAX_STRLEN})"
      ; StrCmp ignores letter case, as Windows paths do.
      ${If} $5 == "$INSTDIR\skyloom.exe"
        StrCpy $RunningProcess $4
        StrCpy $RunningId $3
        ${Break}
      ${EndIf}
      System::Call "kernel32::CloseHandle(p r4)"
    ${Loop}
  ${EndIf}
  System::Free $0
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend

; Sets RunningWindow to a window of process RunningId that is the program's own: shown and
; owned by no other window (Qt keeps hidden helper windows of its own, which WM_CLOSE is not
; meant for); 0 when it has none yet.
!macro DEFINE_WINDOW_OF_RUNNING prefix
Function ${prefix}WindowOfRunning
  Push $0
  Push $1
  Push $2
  StrCpy $RunningWindow 0
  StrCpy $0 0
  ${Do}
    System::Call "user32::FindWindowExW(p 0, p r0, p 0, p 0) p .r0"
    ${If} $0 P= 0
      ${Break}
    ${EndIf}
    System::Call "user32::IsWindowVisible(p r0) i .r1"
    System::Call "user32::GetWindow(p r0, i 4) p .r2"
    ${If} $1 == 0
    ${OrIf} $2 P<> 0
      ${Continue}
    ${EndIf}
    System::Call "user32::GetWindowThreadProcessId(p r0, *i 0 r1)"
    ${If} $1 = $RunningId
      StrCpy $RunningWindow $0
      ${Break}
    ${EndIf}
  ${Loop}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend

; Closes every Skyloom of this folder by its window, as closing the window does, and waits, for
; a bounded time, until it has ended. One that is still starting (it takes the data folder's
; lock before its window shows) is given a bounded time for its window to come; one that ends
; meanwhile needs no closing. Sets the error flag when one would not end.
!macro DEFINE_CLOSE_RUNNING prefix
Function ${prefix}CloseRunning
  Push $0
  Push $1
  ClearErrors
  ; Polls spent waiting for the window of the Skyloom found running.
  StrCpy $1 0
  ${Do}
    Call ${prefix}FindRunning
    ${If} $RunningProcess P= 0
      ${Break}
    ${EndIf}
    Call ${prefix}WindowOfRunning
    ${If} $RunningWindow P<> 0
      System::Call "user32::PostMessageW(p $RunningWindow, i 0x0010, p 0, p 0)"
      System::Call "kernel32::WaitForSingleObject(p $RunningProcess, i ${CLOSE_WAIT_MS}) i .r0"
      System::Call "kernel32::CloseHandle(p $RunningProcess)"
      ${If} $0 != 0
        SetErrors
        ${Break}
      ${EndIf}
      StrCpy $1 0
    ${Else}
      ; Returns early when it ends by itself.
      System::Call "kernel32::WaitForSingleObject(p $RunningProcess, i ${START_POLL_MS}) i .r0"
      System::Call "kernel32::CloseHandle(p $RunningProcess)"
      IntOp $1 $1 + 1
      ${If} $1 >= ${START_POLLS}
        SetErrors
        ${Break}
      ${EndIf}
    ${EndIf}
  ${Loop}
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro DEFINE_FIND_RUNNING ""
!insertmacro DEFINE_FIND_RUNNING "un."
!insertmacro DEFINE_WINDOW_OF_RUNNING ""
!insertmacro DEFINE_WINDOW_OF_RUNNING "un."
!insertmacro DEFINE_CLOSE_RUNNING ""
!insertmacro DEFINE_CLOSE_RUNNING "un."

; Asks the user to close Skyloom and try again while it runs; silent, ends with status 2.
!macro CLOSE_OR_ABORT prefix
  ${Do}
    Call ${prefix}CloseRunning
    ${IfNot} ${Errors}
      ${Break}
    ${EndIf}
    ${If} ${Silent}
      SetErrorLevel 2
      Quit
    ${EndIf}
    ${IfNot} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(STILL_RUNNING)" IDRETRY`
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${Loop}
!macroend

Section "Skyloom" SEC_PROGRAM
  SectionIn RO
  SetShellVarContext current
  !insertmacro CLOSE_OR_ABORT ""
  ; An older installation here goes first, its data kept, so that no file of it stays behind
  ; that this one's uninstaller would not know of.
  ${If} ${FileExists} "$INSTDIR\uninstall.exe"
    ExecWait '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR' $0
    Delete "$INSTDIR\uninstall.exe"
  ${EndIf}
  !include "${INSTALL_LIST}"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\Skyloom.lnk" "$INSTDIR\skyloom.exe" "" "$INSTDIR\skyloom.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Skyloom"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\skyloom.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "un.$(PROGRAM_SECTION)" SEC_UN_PROGRAM
  SectionIn RO
  SetShellVarContext current
  !insertmacro CLOSE_OR_ABORT "un."
  Delete "$SMPROGRAMS\Skyloom.lnk"
  !include "${UNINSTALL_LIST}"
  Delete "$INSTDIR\uninstall.exe"
SectionEnd

Section /o "un.$(DATA_SECTION)" SEC_UN_DATA
  RMDir /r "$INSTDIR\.skyloom"
SectionEnd

Section "-un.Finish"
  ; Not /r: what is left here is the user's (the data folder, unless it went above).
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${If} ${FileExists} "$INSTDIR\skyloom.exe"
  ${OrIf} ${FileExists} "$INSTDIR\uninstall.exe"
    DetailPrint "$(NOT_REMOVED)"
    SetErrorLevel 3
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\.skyloom\*.*"
    DetailPrint "$(DATA_KEPT)"
  ${EndIf}
SectionEnd

Function un.onInit
  ${un.GetParameters} $0
  ClearErrors
  ${un.GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SEC_UN_DATA}
  ${EndIf}
FunctionEnd
