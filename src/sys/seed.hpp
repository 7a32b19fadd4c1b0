// The seed of a run's hash key: 16 bytes of the kernel's randomness.
#pragma once

#include <sys/random.h>
#include <unistd.h>
#if __has_include(<sys/auxv.h>)
#include <sys/auxv.h>
#endif

#include <array>
#include <cerrno>
#include <cstring>

#include "sys/failure.hpp"

namespace wordfreq {

// 16 bytes of the kernel's randomness, new for every run: getrandom(2), or
// where that cannot be had (an old kernel, a sandbox that forbids it) the
// 16 random bytes that the kernel gives every process at exec.  A build
// with WORDFREQ_FIXED_KEY (the fuzz target's) takes a fixed key instead,
// so that its runs repeat.
inline std::array<unsigned char, 16> random_seed()
{
    std::array<unsigned char, 16> bytes{};
#ifndef WORDFREQ_FIXED_KEY
    ssize_t n = 0;
    while ((n = getrandom(bytes.data(), bytes.size(), 0)) < 0 && errno == EINTR) { }
    if (n != static_cast<ssize_t>(bytes.size())) {
        const int error = n < 0 ? errno : EIO;
#if __has_include(<sys/auxv.h>)
        // getauxval gives the address of the bytes as an integer.
        const auto* at_random = reinterpret_cast<const unsigned char*>(getauxval(AT_RANDOM));  // NOLINT(performance-no-int-to-ptr)
        if (at_random == nullptr)
            throw Failure{"random key", error};
        std::memcpy(bytes.data(), at_random, bytes.size());
#else
        throw Failure{"random key", error};
#endif
    }
#endif
    return bytes;
}

}  // namespace wordfreq
