/*
 * Implements an octet string on top of a byte string, with editing, comparison, bitwise operations
 * and conversion to and from hex text. The editing methods change the object and return it for
 * chaining, while substr and the operators build a new value. Counts are 32-bit here and pass
 * through widen on their way to the byte string. A position beyond the length throws
 * std::out_of_range.
 */
#include "quern/octstr.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kovra {

namespace {
// The 32-bit "all ones" count means "to the end", as the byte string's own npos does.
std::size_t widen(OctStr::size_type count)
{
    // Other counts pass unchanged, and the byte string cuts them to what is left after the
    // position.
    return count == OctStr::npos ? OctStr::bytes_type::npos : count;
}
}  // namespace

// A null pointer is accepted with a zero count and gives an empty value.
OctStr::OctStr(const unsigned char* p, size_type n)
{
    if (p == nullptr && n != 0)
        throw std::logic_error("OctStr: null pointer with a non-zero count");
    if (n != 0)
        m_bytes.assign(p, n);
}

// High octet first whatever the machine's byte order: 0x1234 becomes 12 34.
OctStr::OctStr(unsigned short v)
    : m_bytes{static_cast<unsigned char>((v >> 8) & 0xFF), static_cast<unsigned char>(v & 0xFF)}
{
}

OctStr::OctStr(unsigned int v)
    : m_bytes{static_cast<unsigned char>((v >> 24) & 0xFF), static_cast<unsigned char>((v >> 16) & 0xFF),
              static_cast<unsigned char>((v >> 8) & 0xFF), static_cast<unsigned char>(v & 0xFF)}
{
}

OctStr& OctStr::erase(size_type pos, size_type count)
{
    m_bytes.erase(pos, widen(count));
    return *this;
}

OctStr& OctStr::append(const OctStr& other)
{
    const bytes_type src = other.m_bytes;  // the source may be this value
    m_bytes.append(src);
    return *this;
}

// A zero count returns before the pointer is used, so p may then be null.
OctStr& OctStr::append(const unsigned char* p, size_type n)
{
    if (n != 0)
        m_bytes.append(p, n);
    return *this;
}

OctStr& OctStr::append(std::initializer_list<unsigned char> il)
{
    m_bytes.append(il);
    return *this;
}

OctStr& OctStr::append(const OctStr& other, size_type pos, size_type count)
{
    // Copied first, because other may be this very object and would change while being read.
    const bytes_type src = other.m_bytes;
    m_bytes.append(src, pos, widen(count));
    return *this;
}

OctStr& OctStr::append(size_type n, unsigned char b)
{
    m_bytes.append(n, b);
    return *this;
}

OctStr& OctStr::insert(size_type pos, const OctStr& other)
{
    const bytes_type src = other.m_bytes;
    m_bytes.insert(pos, src);
    return *this;
}

// pos counts in this value and srcPos in other. Inserting AA BB CC at 0 with srcPos 1 and count
// npos turns 11 into BB CC 11.
OctStr& OctStr::insert(size_type pos, const OctStr& other, size_type srcPos, size_type count)
{
    const bytes_type src = other.m_bytes;
    m_bytes.insert(pos, src, srcPos, widen(count));
    return *this;
}

OctStr& OctStr::insert(size_type pos, const unsigned char* p, size_type n)
{
    if (n == 0) {
        // Nothing is inserted, but a bad position must still throw as it does for a non-zero
        // count.
        if (pos > m_bytes.size())
            throw std::out_of_range("OctStr::insert: position beyond the length");
        return *this;
    }
    m_bytes.insert(pos, p, n);
    return *this;
}

OctStr& OctStr::insert(size_type pos, size_type n, unsigned char b)
{
    m_bytes.insert(pos, n, b);
    return *this;
}

OctStr& OctStr::assign(size_type n, unsigned char b)
{
    m_bytes.assign(n, b);
    return *this;
}

OctStr& OctStr::assign(std::initializer_list<unsigned char> il)
{
    m_bytes.assign(il);
    return *this;
}

OctStr OctStr::substr(size_type pos, size_type count) const
{
    return OctStr(m_bytes.substr(pos, widen(count)));
}

// Returns the number of octets written, which is less than count when fewer remain after pos; dest
// needs room for that many, and no terminator is added.
OctStr::size_type OctStr::copy(unsigned char* dest, size_type count, size_type pos) const
{
    return static_cast<size_type>(m_bytes.copy(dest, widen(count), pos));
}

int OctStr::compare(const OctStr& other) const
{
    const std::size_t n = m_bytes.size();
    const std::size_t m = other.m_bytes.size();
    // memcmp orders octets as unsigned values; certificates are compared whole on every message.
    const int head = std::memcmp(m_bytes.data(), other.m_bytes.data(), std::min(n, m));
    if (head != 0)
        return head < 0 ? -1 : 1;
    // With equal heads the shorter value comes first: 01 02 sorts before 01 02 00.
    return n == m ? 0 : (n < m ? -1 : 1);
}

std::string OctStr::hexlify() const
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(m_bytes.size() * 2);
    for (unsigned char b : m_bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// The result has the length of the left operand, so the right one must be at least as long; its
// further octets are ignored.
OctStr OctStr::operator^(const OctStr& other) const
{
    OctStr out(*this);
    for (size_type i = 0; i < out.size(); ++i)
        out.m_bytes[i] = static_cast<unsigned char>(out.m_bytes[i] ^ other.at(i));
    return out;
}

OctStr OctStr::operator+(const OctStr& other) const
{
    OctStr out(*this);
    out.m_bytes.append(other.m_bytes);
    return out;
}

// The length stays the same: bits pushed out on the left are lost and zeros come in on the right.
// 12 34 56 shifted by 12 has n = 1 and r = 4, so 34 56 becomes 45 60 and one zero octet follows:
// 45 60 00.
OctStr OctStr::operator<<(size_type bits) const
{
    const size_type n = bits / 8;
    const unsigned r = bits % 8;
    // Compares whole octets: a 2-octet value takes shifts up to 23 bits, with 16 and more giving
    // zeros, and 24 throws.
    if (n > size())
        throw std::out_of_range("OctStr::operator<<: shift beyond the length");
    bytes_type b = m_bytes.substr(n);
    // Runs upwards so that b[i + 1] is still unshifted when its high bits are taken.
    for (std::size_t i = 0; i < b.size(); ++i) {
        const unsigned carry = (r != 0 && i + 1 < b.size()) ? (b[i + 1] >> (8 - r)) : 0u;
        b[i] = static_cast<unsigned char>(((b[i] << r) | carry) & 0xFF);
    }
    b.append(n, 0);
    return OctStr(std::move(b));
}

OctStr OctStr::operator>>(size_type bits) const
{
    const size_type n = bits / 8;
    const unsigned r = bits % 8;
    if (n > size())
        throw std::out_of_range("OctStr::operator>>: shift beyond the length");
    bytes_type b = m_bytes.substr(0, m_bytes.size() - n);
    // Runs from the end down so that b[i - 1] is still unshifted when its low bits are taken. 12
    // 34 56 shifted by 12 drops 56, turns 12 34 into 01 23 and gets a zero octet in front: 00 01
    // 23.
    for (std::size_t i = b.size(); i-- > 0;) {
        const unsigned carry = (r != 0 && i > 0) ? ((b[i - 1] << (8 - r)) & 0xFF) : 0u;
        b[i] = static_cast<unsigned char>(((b[i] >> r) | carry) & 0xFF);
    }
    b.insert(0, n, 0);
    return OctStr(std::move(b));
}

// Characters that are no hex digit are skipped, so "12:34" gives 12 34. Digits pair up across such
// gaps, and an odd last digit is dropped: "ABC" gives AB.
OctStr unhexlify(const std::string& text)
{
    OctStr out;
    out.reserve(static_cast<OctStr::size_type>(text.size() / 2));
    unsigned acc = 0;
    bool first = true;
    for (char c : text) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else
            continue;
        // The mask keeps the last two digits, so acc needs no reset between octets.
        acc = ((acc << 4) | d) & 0xFF;
        if (!first)
            out.push_back(static_cast<unsigned char>(acc));
        first = !first;
    }
    return out;
}

}  // namespace kovra
