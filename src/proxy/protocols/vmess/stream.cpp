#include "proxy/protocols/vmess/stream.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace korvane::proxy::vmess {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Room for several full chunks, so one read of the connection usually brings more than one.
constexpr size_t kReadBuffer = 64 * 1024;
// Plaintext one write seals and sends at most: the relay's largest step, four full chunks and a
// little, in one system call.
constexpr size_t kWriteBatch = 64 * 1024;

Error eof_error() { return Error(ErrorKind::end_of_stream, std::string(kVmessEof)); }

int64_t test_clock_offset() {
    static const int64_t offset = [] {
        const char* v = std::getenv("KORVANE_TEST_VMESS_CLOCK_OFFSET");
        return v ? std::strtoll(v, nullptr, 10) : int64_t{0};
    }();
    return offset;
}

awaitable<Result<void>> write_request(AsyncStream& s, const std::vector<uint8_t>& bytes) {
    for (size_t off = 0; off < bytes.size();) {
        KV_CO_TRY_ASSIGN(size_t n, co_await s.write_some(asio::buffer(bytes.data() + off, bytes.size() - off)));
        if (n == 0) co_return Error(std::string(kVmessWriteZero));
        off += n;
    }
    auto flushed = co_await s.flush();
    co_return flushed;
}

}  // namespace

Error headed(std::string_view head, const Error& error) {
    return Error(error.kind(), fmt::format("{}: {}", head, error.one_line()));
}

Result<uint64_t> vmess_request_time() {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    int64_t t = now.count() + test_clock_offset();
    if (t < 0) return Error("check your system clock");
    return static_cast<uint64_t>(t);
}

VmessStream::VmessStream(ProxyStream inner, const SessionMaterial& session, VmessSecurity security, bool is_aead)
    : inner_(std::move(inner)), read_cipher_(security, session.response_key, session.response_iv),
      write_cipher_(security, session.request_key, session.request_iv), session_(session), is_aead_(is_aead) {}

awaitable<Result<std::unique_ptr<VmessStream>>> VmessStream::connect(ProxyStream inner, const VmessUser& user) {
    KV_CO_TRY_ASSIGN(uint64_t time, vmess_request_time());
    VmessRequest req = encode_vmess_request(user, RequestDraw::random(), time);
    KV_CO_TRY(co_await write_request(*inner, req.bytes));
    co_return std::make_unique<VmessStream>(std::move(inner), req.session, user.security, user.is_aead);
}

void VmessStream::make_room(size_t n) {
    // A response header may be longer than the buffer (its length field is 16 bits).
    if (rbuf_.size() < std::max(n, kReadBuffer)) rbuf_.resize(std::max(n, kReadBuffer));
    // What is left here is at most one field, so this costs little beside the read it makes room
    // for, and every read of the connection may fill the whole buffer.
    if (rstart_ > 0) {
        if (rend_ > rstart_) std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
        rend_ -= rstart_;
        rstart_ = 0;
    }
}

awaitable<Result<void>> VmessStream::gather(size_t n) {
    while (rend_ - rstart_ < n) {
        if (inner_end_) co_return *inner_end_;
        make_room(n);
        // What was gathered stays in the buffer whatever happens to this wait: a read that is
        // abandoned here resumes where it stopped.
        auto got = co_await inner_->read_some(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_));
        if (!got) co_return ended(std::move(got).error());
        if (*got == 0) co_return ended(eof_error());
        rend_ += *got;
        answered_ = true;
    }
    co_return Result<void>{};
}

Error VmessStream::ended(Error e) const {
    // A server that refuses the user id says nothing at all: the outbound tells what to check.
    return answered_ ? std::move(e) : mark_unanswered(std::move(e));
}

bool VmessStream::read_waiting_bytes() {
    if (inner_end_) return false;
    make_room(0);
    if (rend_ == rbuf_.size()) return false;
    auto got = inner_->read_waiting(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_));
    if (!got) return false;
    if (!*got) {
        inner_end_ = ended(std::move(*got).error());
        return false;
    }
    if (**got == 0) {
        inner_end_ = ended(eof_error());
        return false;
    }
    rend_ += **got;
    answered_ = true;
    return true;
}

awaitable<Result<bool>> VmessStream::next_chunk() {
    for (;;) {
        switch (state_) {
        case ReadState::AwaitHeader: {
            if (is_aead_) {
                KV_CO_TRY(co_await gather(kSealedLengthLen));
                std::span<uint8_t, kSealedLengthLen> field(rbuf_.data() + rstart_, kSealedLengthLen);
                KV_CO_TRY_ASSIGN(uint16_t len, open_response_length(session_, field));
                rstart_ += kSealedLengthLen;
                field_len_ = size_t{len} + kTagLen;
                state_ = ReadState::HeaderPayload;
            } else {
                KV_CO_TRY(co_await gather(kLegacyResponseLen));
                std::span<uint8_t, kLegacyResponseLen> field(rbuf_.data() + rstart_, kLegacyResponseLen);
                KV_CO_TRY(check_legacy_response(session_, field));
                rstart_ += kLegacyResponseLen;
                state_ = ReadState::ChunkLength;
            }
            break;
        }
        case ReadState::HeaderPayload: {
            KV_CO_TRY(co_await gather(field_len_));
            KV_CO_TRY(check_aead_response(session_, std::span<uint8_t>(rbuf_.data() + rstart_, field_len_)));
            rstart_ += field_len_;
            state_ = ReadState::ChunkLength;
            break;
        }
        case ReadState::ChunkLength: {
            KV_CO_TRY(co_await gather(2));
            size_t len = size_t{rbuf_[rstart_]} << 8 | rbuf_[rstart_ + 1];
            if (len > kMaxReadChunk) co_return Error("invalid response - chunk size too large");
            rstart_ += 2;
            field_len_ = len;
            state_ = ReadState::ChunkBody;
            break;
        }
        case ReadState::ChunkBody: {
            KV_CO_TRY(co_await gather(field_len_));
            size_t tag = read_cipher_.overhead();
            if (field_len_ < tag) co_return Error("invalid chunk - shorter than its tag");
            size_t plain = field_len_ - tag;
            uint8_t* p = rbuf_.data() + rstart_;
            if (tag && !read_cipher_.open(std::span<uint8_t>(p, plain), std::span<const uint8_t, kTagLen>(p + plain, kTagLen)))
                co_return Error("invalid chunk - authentication failed");
            deliver_at_ = rstart_;
            remaining_ = plain;
            rstart_ += field_len_;
            state_ = plain ? ReadState::Deliver : ReadState::ChunkLength;
            co_return plain != 0;
        }
        case ReadState::Deliver:
            co_return true;
        }
    }
}

size_t VmessStream::deliver_ready(uint8_t* out, size_t room) {
    size_t done = 0;
    size_t tag = read_cipher_.overhead();
    while (done < room) {
        size_t have = rend_ - rstart_;
        if (have < 2) {
            if (read_waiting_bytes()) continue;
            break;
        }
        size_t len = size_t{rbuf_[rstart_]} << 8 | rbuf_[rstart_ + 1];
        // An empty chunk is the end and a faulty length an error: each is the next read's answer.
        if (len > kMaxReadChunk || len <= tag) break;
        if (have < 2 + len) {
            if (read_waiting_bytes()) continue;
            break;
        }
        size_t plain = len - tag;
        uint8_t* p = rbuf_.data() + rstart_ + 2;
        bool whole = plain <= room - done;
        // A chunk that fits is opened straight into the caller's buffer; the one that does not
        // is opened where it lies and handed out from there.
        bool ok = true;
        if (!tag) {
            if (whole) std::memcpy(out + done, p, plain);
        } else {
            std::span<const uint8_t, kTagLen> mac(p + plain, kTagLen);
            ok = whole ? read_cipher_.open(ByteView(p, plain), out + done, mac)
                       : read_cipher_.open(std::span<uint8_t>(p, plain), mac);
        }
        rstart_ += 2 + len;
        if (!ok) {
            // What came before it is good; the read after this one fails.
            read_error_ = Error("invalid chunk - authentication failed");
            break;
        }
        if (whole) {
            done += plain;
            continue;
        }
        size_t n = room - done;
        std::memcpy(out + done, p, n);
        done += n;
        deliver_at_ = static_cast<size_t>(p - rbuf_.data()) + n;
        remaining_ = plain - n;
        state_ = ReadState::Deliver;
    }
    return done;
}

size_t VmessStream::deliver(asio::mutable_buffer buf, bool more_chunks) {
    auto* out = static_cast<uint8_t*>(buf.data());
    size_t n = std::min(remaining_, buf.size());
    if (n) std::memcpy(out, rbuf_.data() + deliver_at_, n);
    deliver_at_ += n;
    remaining_ -= n;
    if (remaining_ != 0) return n;
    state_ = ReadState::ChunkLength;
    if (more_chunks) n += deliver_ready(out + n, buf.size() - n);
    return n;
}

awaitable<Result<size_t>> VmessStream::read_body(asio::mutable_buffer buf, bool more_chunks) {
    if (read_error_) co_return *read_error_;
    if (state_ != ReadState::Deliver) {
        auto more = co_await next_chunk();
        if (!more) {
            // Nothing after a broken field can be trusted; every later read fails the same way.
            // A cancelled wait lost nothing and may be resumed.
            if (!more.error().is(ErrorKind::cancelled)) read_error_ = more.error();
            co_return std::move(more).error();
        }
        if (!*more) co_return size_t{0};
    }
    co_return deliver(buf, more_chunks);
}

awaitable<Result<size_t>> VmessStream::read_some(asio::mutable_buffer buf) {
    auto n = co_await read_body(buf, true);
    co_return n;
}

awaitable<Result<size_t>> VmessStream::read_chunk(asio::mutable_buffer buf) {
    auto n = co_await read_body(buf, false);
    co_return n;
}

void VmessStream::seal_chunks(std::span<const uint8_t> plain) {
    size_t tag = write_cipher_.overhead();
    size_t max = write_cipher_.max_plain();
    size_t chunks = plain.empty() ? 1 : (plain.size() + max - 1) / max;
    wlen_ = plain.size() + chunks * (2 + tag);
    // Never shrunk, so that a write after a smaller one fills no bytes it then overwrites.
    if (wbuf_.size() < wlen_) wbuf_.resize(wlen_);
    uint8_t* out = wbuf_.data();
    size_t at = 0;
    do {
        size_t m = std::min(plain.size() - at, max);
        size_t len = m + tag;
        out[0] = static_cast<uint8_t>(len >> 8);
        out[1] = static_cast<uint8_t>(len);
        if (tag)
            write_cipher_.seal(plain.subspan(at, m), out + 2, std::span<uint8_t, kTagLen>(out + 2 + m, kTagLen));
        else if (m)
            std::memcpy(out + 2, plain.data() + at, m);
        out += 2 + len;
        at += m;
    } while (at < plain.size());
    wpending_ = true;
    wplain_ = plain.size();
    wdone_ = 0;
}

awaitable<Result<void>> VmessStream::write_pending_chunk() {
    while (wdone_ < wlen_) {
        auto n = co_await inner_->write_some(asio::buffer(wbuf_.data() + wdone_, wlen_ - wdone_));
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return Error(std::string(kVmessWriteZero));
        wdone_ += *n;
    }
    wpending_ = false;
    co_return Result<void>{};
}

awaitable<Result<size_t>> VmessStream::write_some(asio::const_buffer buf) {
    if (!wpending_) {
        if (buf.size() == 0) co_return size_t{0};
        size_t m = std::min(buf.size(), kWriteBatch);
        seal_chunks(std::span<const uint8_t>(static_cast<const uint8_t*>(buf.data()), m));
    }
    KV_CO_TRY(co_await write_pending_chunk());
    co_return wplain_;
}

awaitable<Result<void>> VmessStream::flush() {
    auto r = co_await inner_->flush();
    co_return r;
}

awaitable<Result<void>> VmessStream::shutdown() {
    // The empty chunk ends the body: without it the server takes the end of the connection for
    // a failure and drops what it has not yet answered. A chunk still pending goes out before it.
    if (wpending_) KV_CO_TRY(co_await write_pending_chunk());
    if (!end_sent_) {
        seal_chunks({});
        KV_CO_TRY(co_await write_pending_chunk());
        end_sent_ = true;
        KV_CO_TRY(co_await inner_->flush());
    }
    auto r = co_await inner_->shutdown();
    co_return r;
}

}  // namespace korvane::proxy::vmess
