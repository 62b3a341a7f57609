# Builds the stand-in updater package (run with cmake -P from the build).
# Inputs: OPENSSL, OUT_DIR, UPDATER (stand-in updater), ENGINE (the upload
# engine), STAND_IN_ENGINE (the stand-in engine with its test switches;
# optional: a package for a CDN carries none). The programs are those of one
# system (the Linux build's or the Windows build's). SIGNING_KEY (optional) is
# the PEM Ed25519 private key to sign with; without it a development key is
# made in OUT_DIR/dev-key on first use and kept there.
# Outputs in OUT_DIR: ZEPRAUpdater.zip and updater-signing-public.pem.
file(MAKE_DIRECTORY "${OUT_DIR}")
set(public_key "${OUT_DIR}/updater-signing-public.pem")
if(SIGNING_KEY)
  set(private_key "${SIGNING_KEY}")
else()
  set(key_dir "${OUT_DIR}/dev-key")
  set(private_key "${key_dir}/updater-signing.key")
  file(MAKE_DIRECTORY "${key_dir}")
  if(NOT EXISTS "${private_key}")
    execute_process(COMMAND "${OPENSSL}" genpkey -algorithm ed25519 -out "${private_key}"
                    COMMAND_ERROR_IS_FATAL ANY)
    file(CHMOD "${private_key}" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
endif()
execute_process(COMMAND "${OPENSSL}" pkey -in "${private_key}" -pubout -out "${public_key}"
                COMMAND_ERROR_IS_FATAL ANY)

set(stage "${OUT_DIR}/stage")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}/ZEPRAUpdater/payload")
file(COPY_FILE "${UPDATER}" "${stage}/ZEPRAUpdater/ZEPRAUpdater.exe")
file(COPY_FILE "${ENGINE}" "${stage}/ZEPRAUpdater/payload/ZEPRAUploaderCLICore.exe")
execute_process(COMMAND "${OPENSSL}" pkeyutl -sign -rawin -inkey "${private_key}"
                        -in "${stage}/ZEPRAUpdater/ZEPRAUpdater.exe"
                        -out "${stage}/ZEPRAUpdater/ZEPRAUpdater.exe.sig"
                COMMAND_ERROR_IS_FATAL ANY)
# The engine is signed with the same key; the updater installs the signature
# beside it and the command checks it before every start.
execute_process(COMMAND "${OPENSSL}" pkeyutl -sign -rawin -inkey "${private_key}"
                        -in "${stage}/ZEPRAUpdater/payload/ZEPRAUploaderCLICore.exe"
                        -out "${stage}/ZEPRAUpdater/payload/ZEPRAUploaderCLICore.exe.sig"
                COMMAND_ERROR_IS_FATAL ANY)
if(STAND_IN_ENGINE)
  file(MAKE_DIRECTORY "${stage}/ZEPRAUpdater/payload/stand-in")
  file(COPY_FILE "${STAND_IN_ENGINE}"
       "${stage}/ZEPRAUpdater/payload/stand-in/ZEPRAUploaderCLICore.exe")
  execute_process(COMMAND "${OPENSSL}" pkeyutl -sign -rawin -inkey "${private_key}"
                          -in "${stage}/ZEPRAUpdater/payload/stand-in/ZEPRAUploaderCLICore.exe"
                          -out "${stage}/ZEPRAUpdater/payload/stand-in/ZEPRAUploaderCLICore.exe.sig"
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
file(REMOVE "${OUT_DIR}/ZEPRAUpdater.zip")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${OUT_DIR}/ZEPRAUpdater.zip" --format=zip
                        ZEPRAUpdater
                WORKING_DIRECTORY "${stage}" COMMAND_ERROR_IS_FATAL ANY)
