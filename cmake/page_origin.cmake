# Build step (cmake -P): copies the page's script with this build's provider origin.
# -DINPUT=web/desktop.js -DOUTPUT=<copy> -DORIGIN=<KIVO_WEB_ORIGIN>
file(READ "${INPUT}" script)
set(declaration "const WEB_ORIGIN = \"https://vpn-kivo.example\";")
string(FIND "${script}" "${declaration}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "${INPUT} no longer declares: ${declaration}")
endif()
string(REPLACE "${declaration}" "const WEB_ORIGIN = \"${ORIGIN}\";" script "${script}")
file(WRITE "${OUTPUT}" "${script}")
