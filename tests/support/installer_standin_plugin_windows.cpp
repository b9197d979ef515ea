// Stands in for a Qt plugin or library in the installer's test: a real DLL in a subfolder.
#include <windows.h>

extern "C" __declspec(dllexport) int skyloom_standin_plugin() {
    return 1;
}
