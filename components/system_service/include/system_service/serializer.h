#pragma once
// kovra::Serializer: the byte layout of every stored record. Items are concatenated without header or
// separator; integers are big-endian unless the byte-order flag is set; texts carry no length.

#include <cstdint>
#include <string>
#include <vector>

namespace kovra {

class Serializer {
public:
    Serializer() = default;
    explicit Serializer(bool littleEndian) : m_littleEndian(littleEndian) {}

    Serializer& serialize(const unsigned char& v);
    Serializer& serialize(const signed char& v);
    Serializer& serialize(const unsigned short& v);
    Serializer& serialize(const short& v);
    Serializer& serialize(const unsigned int& v);
    Serializer& serialize(const int& v);
    Serializer& serialize(const unsigned long long& v);
    Serializer& serialize(const long long& v);
    Serializer& serialize(const std::string& v);
    // The bytes of `text` from `from` to its end.
    Serializer& serialize(const std::string& text, std::string::const_iterator from);

    // A short read leaves target and position unchanged (and marks shortRead()).
    Serializer& deserialize(unsigned char& v);
    Serializer& deserialize(signed char& v);
    Serializer& deserialize(unsigned short& v);
    Serializer& deserialize(short& v);
    Serializer& deserialize(unsigned int& v);
    Serializer& deserialize(int& v);
    Serializer& deserialize(unsigned long long& v);
    Serializer& deserialize(long long& v);
    // Appends `count` bytes; missing bytes are zero-filled (and mark shortRead()).
    Serializer& deserialize(std::string& text, std::uint32_t count);
    // Appends all remaining bytes.
    Serializer& deserialize(std::string& text);

    void seek(std::uint32_t pos);
    void clear();

    const std::vector<std::uint8_t>& bytes() const { return m_bytes; }
    std::vector<std::uint8_t>& bytes() { return m_bytes; }
    std::uint32_t position() const { return m_pos; }
    std::uint32_t remaining() const;
    bool littleEndian() const { return m_littleEndian; }
    // True once any read found too few bytes (since construction or clear()): record readers test it.
    bool shortRead() const { return m_shortRead; }

private:
    template <typename U>
    void writeInt(U v);
    template <typename U>
    void readInt(U& v);

    std::vector<std::uint8_t> m_bytes;
    std::uint32_t m_pos = 0;
    bool m_littleEndian = false;
    bool m_shortRead = false;
};

}  // namespace kovra
