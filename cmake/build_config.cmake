# Checks the provider settings once at configure time and writes them into the generated header.
if(NOT KIVO_WEB_ORIGIN MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "KIVO_WEB_ORIGIN must be an https origin without a path or trailing slash: ${KIVO_WEB_ORIGIN}")
endif()
if(NOT KIVO_SUPPORT_EMAIL MATCHES "^[^@ ]+@[^@ ]+$")
  message(FATAL_ERROR "KIVO_SUPPORT_EMAIL is not a mail address: ${KIVO_SUPPORT_EMAIL}")
endif()
if(NOT KIVO_IKE_DOMAIN MATCHES "^[A-Za-z0-9.-]+$")
  message(FATAL_ERROR "KIVO_IKE_DOMAIN is not a domain name: ${KIVO_IKE_DOMAIN}")
endif()
list(LENGTH KIVO_PROBE_URLS _kivo_probe_count)
if(_kivo_probe_count EQUAL 0)
  message(FATAL_ERROR "KIVO_PROBE_URLS needs at least one URL")
endif()

set(KIVO_PROBE_URLS_CXX "")
foreach(_url IN LISTS KIVO_PROBE_URLS)
  if(NOT _url MATCHES "^https://[^\" \\\\]+$")
    message(FATAL_ERROR "KIVO_PROBE_URLS entries must be https URLs: ${_url}")
  endif()
  string(APPEND KIVO_PROBE_URLS_CXX "    \"${_url}\",\n")
endforeach()

# Fixed for the product: the keyring's service name, the desktop entry's and the icon's name.
set(KIVO_APPLICATION_ID "rez.uvoriru.divuz")

set(KIVO_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/src/core/build_config.h.in" "${KIVO_GENERATED_DIR}/kivo/build_config.h" @ONLY)

# The same URLs as a Python list literal for the session worker script; the check above keeps
# quotes and backslashes out of them.
list(TRANSFORM KIVO_PROBE_URLS PREPEND "\"" OUTPUT_VARIABLE _kivo_probe_py)
list(TRANSFORM _kivo_probe_py APPEND "\"")
list(JOIN _kivo_probe_py ", " _kivo_probe_py)
set(KIVO_PROBE_URLS_PY "[${_kivo_probe_py}]")
