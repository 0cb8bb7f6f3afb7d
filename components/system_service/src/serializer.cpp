/*
 * Turns integers and text into a flat byte buffer and reads them back from a moving position.
 * Fixed-width integers pass through one pair of templates that apply the chosen byte order; text
 * is stored as bare bytes. Nothing in the buffer marks types or lengths, so a reader must ask for
 * the same types in the same order as the writer. Running out of data sets a sticky flag, which
 * the caller has to check, and clear() resets it.
 */
#include "system_service/serializer.h"

#include "quern/logger.h"

namespace kovra {

// Expects an unsigned type; signed callers cast first. For 0x1234 in big-endian order the shifts
// are 8 and 0, giving 12 34; in little-endian order they are 0 and 8, giving 34 12.
template <typename U>
void Serializer::writeInt(U v)
{
    constexpr unsigned n = sizeof(U);
    for (unsigned i = 0; i < n; ++i) {
        const unsigned shift = m_littleEndian ? 8 * i : 8 * (n - 1 - i);
        m_bytes.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
    }
}

// A position beyond the end counts as nothing left; a plain subtraction would wrap to a huge
// number.
std::uint32_t Serializer::remaining() const
{
    return m_pos >= m_bytes.size() ? 0 : static_cast<std::uint32_t>(m_bytes.size() - m_pos);
}

template <typename U>
void Serializer::readInt(U& v)
{
    constexpr unsigned n = sizeof(U);
    // Checked before any byte is taken, so a short read leaves both the target and the position as
    // they were.
    if (remaining() < n) {
        m_shortRead = true;
        if (::kovra::logger::shouldLog(spdlog::level::debug))
            ::kovra::logger::_global::logger->log(spdlog::source_loc{__FILE__, __LINE__, "deserializeWithEndian"},
                                                  spdlog::level::debug,
                                                  "Deserialize: out of range error. Remaining buffer size: {}, "
                                                  "required size: {}",
                                                  remaining(), n);
        return;
    }
    U out = 0;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned shift = m_littleEndian ? 8 * i : 8 * (n - 1 - i);
        // The byte is widened to U before the shift: as a plain int it could not be shifted by up
        // to 56 bits for a 64-bit value.
        out = static_cast<U>(out | (static_cast<U>(m_bytes.at(m_pos + i)) << shift));
    }
    m_pos += n;
    v = out;
}

Serializer& Serializer::serialize(const unsigned char& v)
{
    m_bytes.push_back(v);
    return *this;
}
Serializer& Serializer::serialize(const signed char& v)
{
    m_bytes.push_back(static_cast<std::uint8_t>(v));
    return *this;
}
Serializer& Serializer::serialize(const unsigned short& v)
{
    writeInt<std::uint16_t>(v);
    return *this;
}
Serializer& Serializer::serialize(const short& v)
{
    writeInt<std::uint16_t>(static_cast<std::uint16_t>(v));
    return *this;
}
Serializer& Serializer::serialize(const unsigned int& v)
{
    writeInt<std::uint32_t>(v);
    return *this;
}
Serializer& Serializer::serialize(const int& v)
{
    writeInt<std::uint32_t>(static_cast<std::uint32_t>(v));
    return *this;
}
Serializer& Serializer::serialize(const unsigned long long& v)
{
    writeInt<std::uint64_t>(v);
    return *this;
}
Serializer& Serializer::serialize(const long long& v)
{
    writeInt<std::uint64_t>(static_cast<std::uint64_t>(v));
    return *this;
}
// No length is written: "ab" followed by "cd" becomes 61 62 63 64, and the border between them is
// lost unless the reader knows the count.
Serializer& Serializer::serialize(const std::string& v)
{
    m_bytes.insert(m_bytes.end(), v.begin(), v.end());
    return *this;
}
// The iterator must point into this same text, since the copy runs from it to text.end().
Serializer& Serializer::serialize(const std::string& text, std::string::const_iterator from)
{
    m_bytes.insert(m_bytes.end(), from, text.end());
    return *this;
}

Serializer& Serializer::deserialize(unsigned char& v)
{
    // Only the exact end is a short read; a position beyond it goes on to at(), which throws.
    if (m_pos == m_bytes.size()) {
        m_shortRead = true;
        return *this;
    }
    v = m_bytes.at(m_pos);
    ++m_pos;
    return *this;
}
Serializer& Serializer::deserialize(signed char& v)
{
    // Starts from the current value so that a short read hands the same value back; the other
    // signed overloads rely on this too.
    unsigned char u = static_cast<unsigned char>(v);
    deserialize(u);
    v = static_cast<signed char>(u);
    return *this;
}
Serializer& Serializer::deserialize(unsigned short& v)
{
    std::uint16_t u = v;
    readInt(u);
    v = u;
    return *this;
}
Serializer& Serializer::deserialize(short& v)
{
    std::uint16_t u = static_cast<std::uint16_t>(v);
    readInt(u);
    v = static_cast<short>(u);
    return *this;
}
Serializer& Serializer::deserialize(unsigned int& v)
{
    std::uint32_t u = v;
    readInt(u);
    v = u;
    return *this;
}
Serializer& Serializer::deserialize(int& v)
{
    std::uint32_t u = static_cast<std::uint32_t>(v);
    readInt(u);
    v = static_cast<int>(u);
    return *this;
}
Serializer& Serializer::deserialize(unsigned long long& v)
{
    std::uint64_t u = v;
    readInt(u);
    v = u;
    return *this;
}
Serializer& Serializer::deserialize(long long& v)
{
    std::uint64_t u = static_cast<std::uint64_t>(v);
    readInt(u);
    v = static_cast<long long>(u);
    return *this;
}

// Appends to text and does not replace it. With 2 bytes left and a count of 5, both bytes are
// appended, then three zeros, and the short read is flagged.
Serializer& Serializer::deserialize(std::string& text, std::uint32_t count)
{
    // Comes before the position check, so asking for nothing succeeds even beyond the end.
    if (count == 0)
        return *this;
    if (m_pos > m_bytes.size())
        (void)m_bytes.at(m_pos);  // throws std::out_of_range, as after seek() on an empty buffer
    const std::uint32_t take = std::min(count, remaining());
    text.append(reinterpret_cast<const char*>(m_bytes.data()) + m_pos, take);
    if (take < count) {
        text.append(count - take, '\0');
        m_shortRead = true;
    }
    m_pos += take;
    return *this;
}

Serializer& Serializer::deserialize(std::string& text)
{
    // Needed here as well: beyond the end remaining() is 0, and the call below would return early
    // without throwing. Exactly at the end, nothing is appended and no short read is flagged.
    if (m_pos > m_bytes.size())
        (void)m_bytes.at(m_pos);
    return deserialize(text, remaining());
}

void Serializer::seek(std::uint32_t pos)
{
    // A target past the end lands on the last byte: seek(10) in 4 bytes gives 3. In an empty
    // buffer size() - 1 wraps and the position becomes 4294967295, so later byte and text reads
    // throw while integer reads report a short read.
    m_pos = pos < m_bytes.size() ? pos : static_cast<std::uint32_t>(m_bytes.size() - 1);
}

// The byte order is kept.
void Serializer::clear()
{
    m_bytes.clear();
    m_pos = 0;
    m_shortRead = false;
}

}  // namespace kovra
