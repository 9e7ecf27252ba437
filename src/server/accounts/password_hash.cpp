#include "server/accounts/password_hash.h"

#include <argon2.h>
#include <charconv>
#include <cstdint>
#include <memory>
#include <sodium.h>
#include <vector>

namespace lunvik::server::password_hash {
namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// The memory of this thread's last hash, kept for its next one.
struct Scratch {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
};
thread_local Scratch scratch;

int lend(std::uint8_t** memory, std::size_t bytes) {
    if (bytes > scratch.size) {
        scratch.bytes.reset(new (std::nothrow) std::uint8_t[bytes]);
        scratch.size = scratch.bytes ? bytes : 0;
        if (!scratch.bytes) {
            return ARGON2_MEMORY_ALLOCATION_ERROR;
        }
    }
    *memory = scratch.bytes.get();
    return ARGON2_OK;
}

void keep(std::uint8_t*, std::size_t) {} // for the next hash; wiped by argon2 already

std::string base64(const std::uint8_t* bytes, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    out.resize(out.find('\0'));
    return out;
}

std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text) {
    std::vector<std::uint8_t> out(text.size());
    std::size_t size = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, nullptr,
                          sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

// "name=number" at the front of `text`, then `end`; false when it is not there.
bool take(std::string_view& text, std::string_view name, char end, std::uint32_t& value) {
    if (!text.starts_with(name)) {
        return false;
    }
    text.remove_prefix(name.size());
    const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || rest == text.data() + text.size() || *rest != end) {
        return false;
    }
    text.remove_prefix(static_cast<std::size_t>(rest - text.data()) + 1);
    return true;
}

argon2_context context(std::uint8_t* out, std::size_t outSize, std::string_view password,
                       std::vector<std::uint8_t>& salt, std::uint32_t passes, std::uint32_t kib,
                       std::uint32_t lanes, std::uint32_t version) {
    argon2_context c{};
    c.out = out;
    c.outlen = static_cast<std::uint32_t>(outSize);
    c.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    c.pwdlen = static_cast<std::uint32_t>(password.size());
    c.salt = salt.data();
    c.saltlen = static_cast<std::uint32_t>(salt.size());
    c.t_cost = passes;
    c.m_cost = kib;
    c.lanes = lanes;
    c.threads = 1;
    c.version = version;
    c.allocate_cbk = lend;
    c.free_cbk = keep;
    c.flags = ARGON2_DEFAULT_FLAGS;
    return c;
}

} // namespace

std::optional<std::string> make(std::string_view password) {
    std::vector<std::uint8_t> salt(kSaltBytes);
    randombytes_buf(salt.data(), salt.size());
    std::uint8_t out[kHashBytes];
    argon2_context c = context(out, sizeof out, password, salt, kPasses, kMemoryKiB, 1, ARGON2_VERSION_13);
    if (argon2_ctx(&c, Argon2_id) != ARGON2_OK) {
        return std::nullopt;
    }
    std::string encoded = "$argon2id$v=19$m=" + std::to_string(kMemoryKiB) + ",t=" + std::to_string(kPasses) +
                          ",p=1$" + base64(salt.data(), salt.size()) + "$" + base64(out, sizeof out);
    sodium_memzero(out, sizeof out);
    return encoded;
}

bool matches(const std::string& encoded, std::string_view password) {
    std::string_view text = encoded;
    argon2_type type;
    if (text.starts_with("$argon2id$")) {
        type = Argon2_id;
        text.remove_prefix(10);
    } else if (text.starts_with("$argon2i$")) {
        type = Argon2_i;
        text.remove_prefix(9);
    } else {
        return false;
    }
    std::uint32_t version = 0;
    std::uint32_t kib = 0;
    std::uint32_t passes = 0;
    std::uint32_t lanes = 0;
    if (!take(text, "v=", '$', version) || !take(text, "m=", ',', kib) || !take(text, "t=", ',', passes) ||
        !take(text, "p=", '$', lanes)) {
        return false;
    }
    const std::size_t cut = text.find('$');
    if (cut == std::string_view::npos) {
        return false;
    }
    auto salt = unbase64(text.substr(0, cut));
    auto expected = unbase64(text.substr(cut + 1));
    // What this server never made is not worked on: its memory and time are the hash's to choose.
    if (!salt || !expected || expected->empty() || expected->size() > 64 || kib > 4 * kMemoryKiB ||
        passes > 4 * kPasses || lanes != 1) {
        return false;
    }
    std::vector<std::uint8_t> out(expected->size());
    argon2_context c = context(out.data(), out.size(), password, *salt, passes, kib, lanes, version);
    return argon2_verify_ctx(&c, reinterpret_cast<const char*>(expected->data()), type) == ARGON2_OK;
}

} // namespace lunvik::server::password_hash
