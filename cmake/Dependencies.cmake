# Outside libraries, under the same names on both targets:
#
#   vk::Cryptoki     the <p11-kit/pkcs11.h> that the public header includes
#   vk::OpenSSL      libssl, libcrypto and the GOST engine (linked in on Windows, loaded by name on Linux)
#   vk::Zlib
#   vk::PcscHeaders  <winscard.h> alone, for code that leaves open who implements it
#   vk::Pcsc         the system's PC/SC library
#   vk::GoogleTest   with GoogleMock, without a main
#   vk::Gcrypt       a second opinion on GOST, for the tests and the simulated cards

foreach(name Cryptoki OpenSSL Zlib PcscHeaders Pcsc GoogleTest Gcrypt)
    add_library(vk::${name} INTERFACE IMPORTED)
endforeach()

# p11-kit's header serves both targets. It has a folder to itself, so MinGW sees no other Linux header.
find_path(P11_KIT_INCLUDE_DIR p11-kit/pkcs11.h PATH_SUFFIXES p11-kit-1 PATHS /usr/include
    NO_CMAKE_FIND_ROOT_PATH REQUIRED)
target_include_directories(vk::Cryptoki INTERFACE ${P11_KIT_INCLUDE_DIR})

if(WIN32)
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-dependencies COMMAND_ERROR_IS_FATAL ANY)
    set(lib ${VK_MINGW_PREFIX}/lib)
    target_include_directories(vk::OpenSSL INTERFACE ${VK_MINGW_PREFIX}/include)
    target_link_libraries(vk::OpenSSL INTERFACE ${lib}/libgost.a ${lib}/libssl.a ${lib}/libcrypto.a ws2_32 crypt32)
    target_link_libraries(vk::Zlib INTERFACE z)
    # Without dllimport, g_rgSCardT0Pci and its kin may come from a DLL or from a static library.
    target_compile_definitions(vk::PcscHeaders INTERFACE WINSCARDDATA=)
    target_link_libraries(vk::Pcsc INTERFACE vk::PcscHeaders winscard)
    target_include_directories(vk::GoogleTest INTERFACE ${VK_MINGW_PREFIX}/include)
    target_link_libraries(vk::GoogleTest INTERFACE ${lib}/libgmock.a)
    target_link_libraries(vk::Gcrypt INTERFACE gcrypt gpg-error ws2_32)
else()
    find_package(OpenSSL 3 REQUIRED)
    find_package(ZLIB REQUIRED)
    find_package(GTest CONFIG REQUIRED)
    find_path(PCSC_INCLUDE_DIR pcsclite.h PATH_SUFFIXES PCSC REQUIRED)
    target_link_libraries(vk::OpenSSL INTERFACE OpenSSL::SSL OpenSSL::Crypto)
    target_link_libraries(vk::Zlib INTERFACE ZLIB::ZLIB)
    target_include_directories(vk::PcscHeaders INTERFACE ${PCSC_INCLUDE_DIR})
    target_link_libraries(vk::Pcsc INTERFACE vk::PcscHeaders pcsclite)
    target_link_libraries(vk::GoogleTest INTERFACE GTest::gmock GTest::gtest)
    target_link_libraries(vk::Gcrypt INTERFACE gcrypt)
endif()
