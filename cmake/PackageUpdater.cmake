# Builds the stand-in updater package (run with cmake -P from the build).
# Inputs: OPENSSL, OUT_DIR, UPDATER (stand-in updater), ENGINE (the upload
# engine), STAND_IN_ENGINE (the stand-in engine with its test switches).
# Outputs in OUT_DIR: ZEPRAUpdater.zip and updater-signing-public.pem; the
# private development key stays in OUT_DIR/dev-key.
set(key_dir "${OUT_DIR}/dev-key")
set(private_key "${key_dir}/updater-signing.key")
set(public_key "${OUT_DIR}/updater-signing-public.pem")
file(MAKE_DIRECTORY "${key_dir}")
if(NOT EXISTS "${private_key}")
  execute_process(COMMAND "${OPENSSL}" genpkey -algorithm ed25519 -out "${private_key}"
                  COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD "${private_key}" PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
execute_process(COMMAND "${OPENSSL}" pkey -in "${private_key}" -pubout -out "${public_key}"
                COMMAND_ERROR_IS_FATAL ANY)

set(stage "${OUT_DIR}/stage")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}/ZEPRAUpdater/payload/stand-in")
file(COPY_FILE "${UPDATER}" "${stage}/ZEPRAUpdater/ZEPRAUpdater.exe")
file(COPY_FILE "${ENGINE}" "${stage}/ZEPRAUpdater/payload/ZEPRAUploaderCLICore.exe")
file(COPY_FILE "${STAND_IN_ENGINE}" "${stage}/ZEPRAUpdater/payload/stand-in/ZEPRAUploaderCLICore.exe")
# A program's signature <program>.sig is the Ed25519 signature of its signed
# statement: its file name and the SHA-256 of its bytes, in the three lines that
# the check rebuilds (src/uploader/util/updater/updater_signature.hpp).
function(sign_program program)
  get_filename_component(name "${program}" NAME)
  file(SHA256 "${program}" digest)
  set(statement "${OUT_DIR}/statement.txt")
  file(WRITE "${statement}" "ZEPRA signed file 1\nname: ${name}\nsha256: ${digest}\n")
  execute_process(COMMAND "${OPENSSL}" pkeyutl -sign -rawin -inkey "${private_key}"
                          -in "${statement}" -out "${program}.sig"
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${statement}")
endfunction()
sign_program("${stage}/ZEPRAUpdater/ZEPRAUpdater.exe")
# The engines are signed with the same key; the updater installs the signature
# beside the engine and the command checks it before every start.
sign_program("${stage}/ZEPRAUpdater/payload/ZEPRAUploaderCLICore.exe")
sign_program("${stage}/ZEPRAUpdater/payload/stand-in/ZEPRAUploaderCLICore.exe")
file(REMOVE "${OUT_DIR}/ZEPRAUpdater.zip")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${OUT_DIR}/ZEPRAUpdater.zip" --format=zip
                        ZEPRAUpdater
                WORKING_DIRECTORY "${stage}" COMMAND_ERROR_IS_FATAL ANY)
