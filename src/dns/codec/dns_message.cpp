/*
 * Turns DNS wire bytes into a Message and back. Parsing runs a single Reader cursor over the
 * header and then the four sections in wire order, each starting where the previous one stopped.
 * Encoding appends to one Writer, which remembers where names were written so that later ones can
 * point to them. Both directions use named_layout to tell which record data holds names. The first
 * error ends the work, and the caller gets that error instead of a partial message.
 */
#include "dns/codec/dns_message.hpp"

#include <map>

#include <fmt/format.h>

namespace korvane::dns {

namespace {

// Six 16-bit words: id, flags and the four section counts.
constexpr size_t kHeaderLen = 12;
// Counts the length byte of each label and the closing zero byte, which is why the `wire` counters
// below start at 1.
constexpr size_t kMaxNameWire = 255;
constexpr size_t kMaxLabel = 63;

// Types whose record data carries names, and how many fixed bytes sit before and after them.
struct NamedLayout {
    size_t head;
    size_t names;
    size_t tail;
    bool compress;  // only the RFC 1035 types may be compressed on the wire
};

// nullopt means that the record data is carried as plain bytes, or as an address for A and AAAA.
std::optional<NamedLayout> named_layout(uint16_t type) {
    switch (type) {
    case kTypeCNAME:
    case kTypeNS:
    case kTypePTR: return NamedLayout{0, 1, 0, true};
    case kTypeMX: return NamedLayout{2, 1, 0, true};
    // The 20 bytes are five 32-bit numbers: serial, refresh, retry, expire and minimum.
    case kTypeSOA: return NamedLayout{0, 2, 20, true};
    case kTypeDNAME: return NamedLayout{0, 1, 0, false};
    case kTypeSRV: return NamedLayout{6, 1, 0, false};
    default: return std::nullopt;
    }
}

// A cursor over bytes it does not own, so the buffer must outlive it. `pos_` never passes the end
// of `buf_`; the bounds checks subtract it from the size and rely on that not to wrap.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> buf) : buf_(buf) {}

    size_t pos() const { return pos_; }
    size_t remaining() const { return buf_.size() - pos_; }

    Result<uint16_t> u16() {
        if (buf_.size() - pos_ < 2) return Error("message truncated");
        uint16_t v = static_cast<uint16_t>(buf_[pos_] << 8 | buf_[pos_ + 1]);
        pos_ += 2;
        return v;
    }

    Result<uint32_t> u32() {
        KV_TRY_ASSIGN(uint16_t hi, u16());
        KV_TRY_ASSIGN(uint16_t lo, u16());
        return static_cast<uint32_t>(hi) << 16 | lo;
    }

    // The result is a view into the message buffer, not a copy; callers copy what they keep.
    Result<std::span<const uint8_t>> bytes(size_t n) {
        if (buf_.size() - pos_ < n) return Error("message truncated");
        auto s = buf_.subspan(pos_, n);
        pos_ += n;
        return s;
    }

    // A name at the current position; a compression pointer must point before itself, so
    // every jump goes backwards and a loop cannot form.
    Result<Name> name() {
        Name n;
        size_t wire = 1;
        // `cur` follows the pointers while `pos_` stays put until it is known where the name ends
        // in place.
        size_t cur = pos_;
        bool jumped = false;
        for (;;) {
            if (cur >= buf_.size()) return Error("name truncated");
            uint8_t len = buf_[cur];
            if ((len & 0xC0) == 0xC0) {
                if (cur + 1 >= buf_.size()) return Error("name truncated");
                // The low 14 bits are an offset from the start of the message: C0 0C gives 12, the
                // first byte after the header.
                size_t target = static_cast<size_t>(len & 0x3F) << 8 | buf_[cur + 1];
                if (target >= cur) return Error("bad compression pointer");
                // In place, a name ends with its first pointer, so only that one moves `pos_`.
                // Later jumps and the final zero byte lie elsewhere in the message.
                if (!jumped) pos_ = cur + 2;
                jumped = true;
                cur = target;
                continue;
            }
            // Only the top bits 00 (label) and 11 (pointer) are handled; 01 and 10 end up here.
            if (len & 0xC0) return Error(fmt::format("unsupported label type 0x{:02x}", len & 0xC0));
            if (len == 0) {
                if (!jumped) pos_ = cur + 1;
                return n;
            }
            if (buf_.size() - cur - 1 < len) return Error("name truncated");
            wire += len + 1u;
            // This limit also bounds the walk. Labels read after a jump can lead forward to the
            // same pointer again, and each pass adds to `wire` until it exceeds 255.
            if (wire > kMaxNameWire) return Error("name too long");
            n.labels.emplace_back(reinterpret_cast<const char*>(&buf_[cur + 1]), len);
            cur += 1 + len;
        }
    }

    Result<Question> question() {
        Question q;
        KV_TRY_ASSIGN(q.name, name());
        KV_TRY_ASSIGN(q.type, u16());
        KV_TRY_ASSIGN(q.qclass, u16());
        return q;
    }

    Result<Record> record() {
        Record r;
        KV_TRY_ASSIGN(r.name, name());
        KV_TRY_ASSIGN(r.type, u16());
        KV_TRY_ASSIGN(r.rclass, u16());
        KV_TRY_ASSIGN(r.ttl, u32());
        // A TTL with the top bit set counts as zero (RFC 2181, section 8), not as 68 years. An
        // OPT record's TTL field holds flags.
        if (r.type != kTypeOPT && (r.ttl & 0x80000000u)) r.ttl = 0;
        KV_TRY_ASSIGN(uint16_t rdlen, u16());
        if (buf_.size() - pos_ < rdlen) return Error("record data truncated");
        size_t end = pos_ + rdlen;
        auto bad = [&r] { return Error(fmt::format("bad {} record data", type_mnemonic(r.type))); };
        // An A or AAAA record of another class skips the address branches and is kept as raw
        // bytes.
        if (r.type == kTypeA && r.rclass == kClassIN) {
            if (rdlen != 4) return bad();
            KV_TRY_ASSIGN(auto b, bytes(4));
            r.data = boost::asio::ip::address_v4({b[0], b[1], b[2], b[3]});
        } else if (r.type == kTypeAAAA && r.rclass == kClassIN) {
            if (rdlen != 16) return bad();
            KV_TRY_ASSIGN(auto b, bytes(16));
            boost::asio::ip::address_v6::bytes_type a;
            std::copy(b.begin(), b.end(), a.begin());
            r.data = boost::asio::ip::address_v6(a);
        } else if (auto layout = named_layout(r.type)) {
            NamedData d;
            // Checked before the head is read, so that the fixed bytes cannot be taken from the
            // next record.
            if (rdlen < layout->head + layout->tail) return bad();
            KV_TRY_ASSIGN(auto head, bytes(layout->head));
            d.head.assign(head.begin(), head.end());
            for (size_t i = 0; i < layout->names; ++i) {
                KV_TRY_ASSIGN(Name n, name());
                // name() is bounded by the whole message, not by this record, so a name can run
                // past `end`. Stopping here also keeps `end - pos_` below from wrapping.
                if (pos_ > end) return bad();
                d.names.push_back(std::move(n));
            }
            // The names must leave exactly the tail: for an MX record nothing, for an SOA record
            // 20 bytes.
            if (end - pos_ != layout->tail) return bad();
            KV_TRY_ASSIGN(auto tail, bytes(layout->tail));
            d.tail.assign(tail.begin(), tail.end());
            r.data = std::move(d);
        } else {
            KV_TRY_ASSIGN(auto raw, bytes(rdlen));
            r.data = RawData(raw.begin(), raw.end());
        }
        return r;
    }

private:
    std::span<const uint8_t> buf_;
    size_t pos_ = 0;
};

// Builds one whole message. Pointer offsets are positions in `out`, so the header has to be
// written first and nothing may be inserted or removed before a name already written.
class Writer {
public:
    std::vector<uint8_t> out;

    void u16(uint16_t v) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    void bytes(std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

    // All lengths are checked before the first byte goes out. The name is then written label by
    // label until the rest of it is found in the table, where a pointer replaces that rest.
    Result<void> name(const Name& n, bool compress) {
        size_t wire = 1;
        for (const auto& l : n.labels) {
            if (l.empty()) return Error("empty label");
            if (l.size() > kMaxLabel) return Error(fmt::format("label longer than {} bytes", kMaxLabel));
            wire += l.size() + 1;
        }
        if (wire > kMaxNameWire) return Error(fmt::format("name longer than {} bytes", kMaxNameWire));
        for (size_t i = 0; i < n.labels.size(); ++i) {
            // The key is the exact bytes of the remaining labels, so names that differ in letter
            // case do not share a pointer.
            std::string key = suffix_key(n, i);
            // Without `compress` the name is written in full, yet its suffixes still enter the
            // table and later names may point to them.
            if (compress) {
                auto it = offsets_.find(key);
                if (it != offsets_.end()) {
                    // The two top bits mark a pointer: offset 12 is written as C0 0C.
                    u16(static_cast<uint16_t>(0xC000 | it->second));
                    return {};
                }
            }
            // Pointers reach 14 bits; names written later than that are just not targets.
            if (out.size() < 0x4000) offsets_.emplace(std::move(key), static_cast<uint16_t>(out.size()));
            out.push_back(static_cast<uint8_t>(n.labels[i].size()));
            out.insert(out.end(), n.labels[i].begin(), n.labels[i].end());
        }
        // Reached only when no pointer ended the name; the root is just this byte.
        out.push_back(0);
        return {};
    }

    Result<void> record(const Record& r) {
        KV_TRY(name(r.name, true));
        u16(r.type);
        u16(r.rclass);
        u32(r.ttl);
        // The data length depends on how far the names inside compress, so two zero bytes hold its
        // place until the data is written.
        size_t len_at = out.size();
        u16(0);
        size_t start = out.size();
        if (auto* v4 = std::get_if<boost::asio::ip::address_v4>(&r.data)) {
            auto b = v4->to_bytes();
            bytes(b);
        } else if (auto* v6 = std::get_if<boost::asio::ip::address_v6>(&r.data)) {
            auto b = v6->to_bytes();
            bytes(b);
        } else if (auto* named = std::get_if<NamedData>(&r.data)) {
            // The record type decides about compression, not the data: NamedData under a type
            // without a layout has its names written in full.
            auto layout = named_layout(r.type);
            bool compress = layout && layout->compress;
            bytes(named->head);
            for (const auto& n : named->names) KV_TRY(name(n, compress));
            bytes(named->tail);
        } else {
            bytes(std::get<RawData>(r.data));
        }
        size_t len = out.size() - start;
        // Must come before the length is cut down to two bytes.
        if (len > 0xFFFF) return Error("record data longer than 65535 bytes");
        out[len_at] = static_cast<uint8_t>(len >> 8);
        out[len_at + 1] = static_cast<uint8_t>(len);
        return {};
    }

private:
    // The wire form of the labels from `from` on, as the compression table's key.
    static std::string suffix_key(const Name& n, size_t from) {
        std::string key;
        for (size_t i = from; i < n.labels.size(); ++i) {
            // The length bytes keep label boundaries apart: the single label "a.b" and the labels
            // "a", "b" give different keys.
            key.push_back(static_cast<char>(n.labels[i].size()));
            key += n.labels[i];
        }
        return key;
    }
    std::map<std::string, uint16_t> offsets_;
};

Result<std::vector<Record>> read_records(Reader& r, uint16_t count) {
    std::vector<Record> out;
    // With 22 bytes left and a count of 65535, room is reserved for 2 records. The loop still
    // tries all of them and fails once the bytes run out.
    out.reserve(entries_that_fit(count, r.remaining(), kMinRecordWire));
    for (uint16_t i = 0; i < count; ++i) {
        KV_TRY_ASSIGN(Record rec, r.record());
        out.push_back(std::move(rec));
    }
    return out;
}

}  // namespace

std::string Name::to_text() const {
    std::string s;
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i) s.push_back('.');
        s += labels[i];
    }
    return s;
}

Result<Name> Name::from_text(std::string_view text) {
    Name n;
    if (text.empty() || text == ".") return n;
    // Only one dot is dropped, so "a.." still fails with an empty label.
    if (text.back() == '.') text.remove_suffix(1);
    size_t wire = 1;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty()) return Error("empty label");
        if (label.size() > kMaxLabel) return Error(fmt::format("label longer than {} bytes", kMaxLabel));
        wire += label.size() + 1;
        if (wire > kMaxNameWire) return Error(fmt::format("name longer than {} bytes", kMaxNameWire));
        n.labels.emplace_back(label);
        if (dot == std::string_view::npos) return n;
        start = dot + 1;
    }
}

Result<Message> parse_message(std::span<const uint8_t> wire) {
    if (wire.size() < kHeaderLen) return Error("message shorter than its header");
    Reader r(wire);
    Message m;
    KV_TRY_ASSIGN(m.id, r.u16());
    KV_TRY_ASSIGN(m.flags, r.u16());
    KV_TRY_ASSIGN(uint16_t qd, r.u16());
    KV_TRY_ASSIGN(uint16_t an, r.u16());
    KV_TRY_ASSIGN(uint16_t ns, r.u16());
    KV_TRY_ASSIGN(uint16_t ar, r.u16());
    // The count is only a claim by the sender, so the reservation is capped by the bytes left.
    m.questions.reserve(entries_that_fit(qd, r.remaining(), kMinQuestionWire));
    for (uint16_t i = 0; i < qd; ++i) {
        KV_TRY_ASSIGN(Question q, r.question());
        m.questions.push_back(std::move(q));
    }
    KV_TRY_ASSIGN(m.answers, read_records(r, an));
    KV_TRY_ASSIGN(m.authorities, read_records(r, ns));
    KV_TRY_ASSIGN(m.additionals, read_records(r, ar));
    return m;
}

Result<std::vector<uint8_t>> encode_message(const Message& m) {
    // The counts are 16-bit fields on the wire; a larger one would be cut short by the casts
    // below.
    for (size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()})
        if (n > 0xFFFF) return Error("more than 65535 entries in a section");
    Writer w;
    w.u16(m.id);
    w.u16(m.flags);
    w.u16(static_cast<uint16_t>(m.questions.size()));
    w.u16(static_cast<uint16_t>(m.answers.size()));
    w.u16(static_cast<uint16_t>(m.authorities.size()));
    w.u16(static_cast<uint16_t>(m.additionals.size()));
    // Questions come first, so an answer for the same name can have its owner written as a
    // two-byte pointer to offset 12.
    for (const auto& q : m.questions) {
        KV_TRY(w.name(q.name, true));
        w.u16(q.type);
        w.u16(q.qclass);
    }
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
        for (const auto& rec : *section) KV_TRY(w.record(rec));
    // The move is spelled out because a member of a local is not moved implicitly on return.
    return std::move(w.out);
}

// The table is built once, on the first call. A number it lacks, such as 65280, gives "TYPE65280".
std::string type_mnemonic(uint16_t type) {
    static const std::map<uint16_t, std::string_view> names = {
        {1, "A"},          {2, "NS"},        {5, "CNAME"},    {6, "SOA"},     {12, "PTR"},
        {13, "HINFO"},     {15, "MX"},       {16, "TXT"},     {17, "RP"},     {18, "AFSDB"},
        {24, "SIG"},       {25, "KEY"},      {28, "AAAA"},    {29, "LOC"},    {33, "SRV"},
        {35, "NAPTR"},     {36, "KX"},       {37, "CERT"},    {39, "DNAME"},  {41, "OPT"},
        {42, "APL"},       {43, "DS"},       {44, "SSHFP"},   {45, "IPSECKEY"}, {46, "RRSIG"},
        {47, "NSEC"},      {48, "DNSKEY"},   {49, "DHCID"},   {50, "NSEC3"},  {51, "NSEC3PARAM"},
        {52, "TLSA"},      {53, "SMIMEA"},   {55, "HIP"},     {59, "CDS"},    {60, "CDNSKEY"},
        {61, "OPENPGPKEY"}, {62, "CSYNC"},   {63, "ZONEMD"},  {64, "SVCB"},   {65, "HTTPS"},
        {99, "SPF"},       {249, "TKEY"},    {250, "TSIG"},   {251, "IXFR"},  {252, "AXFR"},
        {253, "MAILB"},    {254, "MAILA"},   {255, "ANY"},    {256, "URI"},   {257, "CAA"},
    };
    auto it = names.find(type);
    if (it != names.end()) return std::string(it->second);
    return fmt::format("TYPE{}", type);
}

}  // namespace korvane::dns
