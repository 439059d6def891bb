# BoringSSL as Debian ships it: headers under /usr/include/android, libraries under
# <libdir>/android. Provides BoringSSL::crypto.
find_path(BoringSSL_INCLUDE_DIR openssl/aead.h PATHS /usr/include/android NO_DEFAULT_PATH)
find_library(BoringSSL_CRYPTO_LIBRARY NAMES crypto
             PATHS /usr/lib/x86_64-linux-gnu/android /usr/lib/aarch64-linux-gnu/android
             NO_DEFAULT_PATH)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(BoringSSL REQUIRED_VARS BoringSSL_INCLUDE_DIR
                                  BoringSSL_CRYPTO_LIBRARY)
if(BoringSSL_FOUND AND NOT TARGET BoringSSL::crypto)
  add_library(BoringSSL::crypto SHARED IMPORTED)
  get_filename_component(_bssl_dir ${BoringSSL_CRYPTO_LIBRARY} DIRECTORY)
  set_target_properties(BoringSSL::crypto PROPERTIES
    IMPORTED_LOCATION ${BoringSSL_CRYPTO_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${BoringSSL_INCLUDE_DIR}
    INTERFACE_LINK_OPTIONS "-Wl,-rpath,${_bssl_dir}")
endif()
