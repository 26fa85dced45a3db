// The life of OpenSSL and its GOST engine inside the host process.
#pragma once

namespace vk {

// Makes the GOST algorithms reachable through OpenSSL's ordinary calls. Without the engine the module carries on, and
// only those algorithms fail. Calling it again does nothing.
void LoadCryptoLibrary() noexcept;

// libssl finds the algorithms of the GOST suites only in libcrypto's engine tables, which cost every digest and cipher
// of the host a lock once they exist: they are filled before the first TLS connection, not before.
void PrepareCryptoLibraryForTls() noexcept;

// For the unloading of the module: releases OpenSSL where it is the module's own copy. Nothing may use it afterwards.
void ReleaseCryptoLibrary() noexcept;

} // namespace vk
