/*
 * Wraps a string of unsigned bytes so that binary values can be built, edited, compared, hashed
 * and printed. The short members pass straight to the standard string and so keep its rules on
 * bounds, exceptions and iterator validity, while positions and lengths go in and out as 32-bit
 * numbers. The ordering operators all come down to compare(), and the fmt formatter prints what
 * hexlify() returns. The std::hash specialisation works on the raw bytes, which lets the type be a
 * key in unordered containers.
 */
#pragma once
// kovra::OctStr: the octet string every key, hash, identifier and encoded message travels in.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include <fmt/format.h>

namespace kovra {

// The length is stored apart from the content, so a zero octet is ordinary data and ends nothing.
// No member locks: an object changed by one thread while another uses it needs a lock outside.
class OctStr {
public:
    using value_type = unsigned char;
    using bytes_type = std::basic_string<unsigned char>;
    using size_type = std::uint32_t;
    using iterator = bytes_type::iterator;
    using const_iterator = bytes_type::const_iterator;
    using reverse_iterator = bytes_type::reverse_iterator;
    using const_reverse_iterator = bytes_type::const_reverse_iterator;

    // The default count of erase() and substr(). It is 32 bits wide, so where std::size_t has 64
    // bits it differs from the standard string's own npos; the two must not be mixed.
    static constexpr size_type npos = 0xFFFFFFFFu;

    OctStr() = default;
    // Implicit, so a plain byte string is accepted wherever an OctStr is expected. Taken by value
    // and moved on: a temporary hands over its buffer without a copy.
    OctStr(bytes_type bytes) : m_bytes(std::move(bytes)) {}  // NOLINT(google-explicit-constructor)
    OctStr(const unsigned char* p, size_type n);
    OctStr(const void* p, size_type n) : OctStr(static_cast<const unsigned char*>(p), n) {}
    // The parentheses matter: (1, b) means one octet of value b, whereas braces would make two
    // octets, 1 and b.
    explicit OctStr(unsigned char b) : m_bytes(1, b) {}
    // The integer constructors are explicit so that a number is not silently turned into octets,
    // for instance in a comparison.
    explicit OctStr(unsigned short v);
    explicit OctStr(unsigned int v);
    // Braces prefer this constructor: OctStr{0x01, 0x02} holds two octets. An unsigned int
    // variable in braces fails to compile as a narrowing conversion, so the integer constructors
    // need parentheses.
    OctStr(std::initializer_list<unsigned char> il) : m_bytes(il) {}

    // element access
    unsigned char& at(size_type i) { return m_bytes.at(i); }
    // Raises std::out_of_range when i is not below the size; operator[] makes no such promise.
    const unsigned char& at(size_type i) const { return m_bytes.at(i); }
    unsigned char& operator[](size_type i) { return m_bytes[i]; }
    const unsigned char& operator[](size_type i) const { return m_bytes[i]; }
    unsigned char& front() { return m_bytes.front(); }
    const unsigned char& front() const { return m_bytes.front(); }
    // Like front() and pop_back(), needs at least one octet; on an empty string the behaviour is
    // undefined.
    unsigned char& back() { return m_bytes.back(); }
    const unsigned char& back() const { return m_bytes.back(); }
    unsigned char* data() { return m_bytes.data(); }
    const unsigned char* data() const { return m_bytes.data(); }
    const bytes_type& bytes() const { return m_bytes; }

    // iteration
    iterator begin() { return m_bytes.begin(); }
    iterator end() { return m_bytes.end(); }
    const_iterator begin() const { return m_bytes.begin(); }
    const_iterator end() const { return m_bytes.end(); }
    const_iterator cbegin() const { return m_bytes.cbegin(); }
    const_iterator cend() const { return m_bytes.cend(); }
    reverse_iterator rbegin() { return m_bytes.rbegin(); }
    reverse_iterator rend() { return m_bytes.rend(); }
    const_reverse_iterator rbegin() const { return m_bytes.rbegin(); }
    const_reverse_iterator rend() const { return m_bytes.rend(); }
    const_reverse_iterator crbegin() const { return m_bytes.crbegin(); }
    const_reverse_iterator crend() const { return m_bytes.crend(); }

    // size
    bool empty() const { return m_bytes.empty(); }
    // Narrowed to 32 bits, so the content has to stay below 4 GiB for this to be the true length.
    size_type size() const { return static_cast<size_type>(m_bytes.size()); }
    std::size_t max_size() const { return m_bytes.max_size(); }
    std::size_t capacity() const { return m_bytes.capacity(); }
    void reserve(size_type n) { m_bytes.reserve(n); }
    void clear() { m_bytes.clear(); }

    // erase
    iterator erase(const_iterator pos) { return m_bytes.erase(pos); }
    iterator erase(const_iterator first, const_iterator last) { return m_bytes.erase(first, last); }
    OctStr& erase(size_type pos, size_type count = npos);
    void pop_back() { m_bytes.pop_back(); }

    // append
    void push_back(unsigned char b) { m_bytes.push_back(b); }
    OctStr& append(const OctStr& other);
    OctStr& append(const unsigned char* p, size_type n);
    OctStr& append(std::initializer_list<unsigned char> il);
    OctStr& append(const OctStr& other, size_type pos, size_type count);
    OctStr& append(size_type n, unsigned char b);

    // insert
    OctStr& insert(size_type pos, const OctStr& other);
    OctStr& insert(size_type pos, const OctStr& other, size_type srcPos, size_type count);
    OctStr& insert(size_type pos, const unsigned char* p, size_type n);
    OctStr& insert(size_type pos, size_type n, unsigned char b);
    iterator insert(const_iterator it, unsigned char b) { return m_bytes.insert(it, b); }
    iterator insert(const_iterator it, size_type n, unsigned char b) { return m_bytes.insert(it, n, b); }
    template <class InputIt>
    iterator insert(const_iterator it, InputIt first, InputIt last)
    {
        // Answers the position of the first octet inserted, or of `it` when the range is empty.
        // Iterators taken earlier must not be used afterwards.
        return m_bytes.insert(it, first, last);
    }

    // assign
    OctStr& assign(size_type n, unsigned char b);
    OctStr& assign(std::initializer_list<unsigned char> il);
    OctStr& operator=(std::initializer_list<unsigned char> il) { return assign(il); }

    // length
    void resize(size_type n) { m_bytes.resize(n, 0); }
    // Only added octets get the value b: growing from 2 to 4 keeps the first two and appends b
    // twice. Shrinking cuts from the end.
    void resize(size_type n, unsigned char b) { m_bytes.resize(n, b); }

    void swap(OctStr& other) noexcept { m_bytes.swap(other.m_bytes); }
    OctStr substr(size_type pos, size_type count = npos) const;
    size_type copy(unsigned char* dest, size_type count, size_type pos = 0) const;

    // octet-string operations
    int compare(const OctStr& other) const;
    std::string hexlify() const;
    OctStr operator^(const OctStr& other) const;
    OctStr operator+(const OctStr& other) const;
    OctStr operator<<(size_type bits) const;
    OctStr operator>>(size_type bits) const;

    // Being friends, these accept a plain byte string on either side, converted by the implicit
    // constructor.
    friend bool operator==(const OctStr& a, const OctStr& b) { return a.compare(b) == 0; }
    friend bool operator<(const OctStr& a, const OctStr& b) { return a.compare(b) < 0; }
    friend bool operator!=(const OctStr& a, const OctStr& b) { return !(a == b); }
    friend bool operator>(const OctStr& a, const OctStr& b) { return b < a; }
    friend bool operator<=(const OctStr& a, const OctStr& b) { return !(b < a); }
    friend bool operator>=(const OctStr& a, const OctStr& b) { return !(a < b); }

private:
    bytes_type m_bytes;
};

// Reads hexadecimal text; characters that are not hex digits are skipped, an odd last digit dropped.
OctStr unhexlify(const std::string& text);

}  // namespace kovra

template <>
struct std::hash<kovra::OctStr> {
    std::size_t operator()(const kovra::OctStr& v) const noexcept
    {
        // The view is given its length, so octets after a zero count too: 01 00 02 and 01 00 03
        // are hashed over all three octets.
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    }
};

template <>
struct fmt::formatter<kovra::OctStr> {
    constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin())
    {
        auto it = ctx.begin();
        // Both "{}" and "{:}" arrive here at the closing brace or the end and pass; "{:x}" throws,
        // which becomes a compile error where fmt checks the format string at compile time.
        if (it != ctx.end() && *it != '}')
            throw format_error("OctStr takes no format spec");
        return it;
    }
    template <typename FormatContext>
    auto format(const kovra::OctStr& v, FormatContext& ctx) const -> decltype(ctx.out())
    {
        const std::string hex = v.hexlify();
        return std::copy(hex.begin(), hex.end(), ctx.out());
    }
};
