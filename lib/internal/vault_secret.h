// Buffers for key material of the key vault: wiped with sodium_memzero when
// they go out of scope, on every path.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>

namespace orva {

template <size_t N>
class SecretBytes {
public:
    SecretBytes() = default;
    ~SecretBytes() { ::sodium_memzero(bytes_, N); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    uint8_t* data() { return bytes_; }
    const uint8_t* data() const { return bytes_; }
    static constexpr size_t size() { return N; }
    void clear() { ::sodium_memzero(bytes_, N); }

private:
    uint8_t bytes_[N] = {};
};

// A streaming BLAKE2b state, wiped when it goes.
class SecretHashState {
public:
    SecretHashState() = default;
    ~SecretHashState() { ::sodium_memzero(&state_, sizeof(state_)); }
    SecretHashState(const SecretHashState&) = delete;
    SecretHashState& operator=(const SecretHashState&) = delete;

    crypto_generichash_state* get() { return &state_; }

private:
    crypto_generichash_state state_{};
};

// A block of libsodium's guarded memory, released (and so wiped) with
// sodium_free.
class GuardedBytes {
public:
    explicit GuardedBytes(size_t size) : p_(static_cast<uint8_t*>(::sodium_malloc(size))) {}
    ~GuardedBytes() { ::sodium_free(p_); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    uint8_t* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    uint8_t* p_;
};

}  // namespace orva
