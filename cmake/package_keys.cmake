# Whether `key` is the one canonical base64 spelling of 32 bytes: 43 characters of the alphabet
# and one "=", and the unused low two bits of the last character zero. The launcher's key reader
# takes exactly these (tests/launcher compares the two rules character by character).
function(skyloom_package_key_valid key out)
  string(LENGTH "${key}" length)
  if(length EQUAL 44 AND key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
