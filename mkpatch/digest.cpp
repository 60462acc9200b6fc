// One reading per file for its SHA-256 and its cksum CRC, files side by
// side on a few threads.
//
// Each thread takes the next file (largest first) and reads it into a ring
// of kDigestChunks buffers of kDigestChunk bytes. It hashes every chunk
// itself and computes its CRC, or (DigestWork::crcAside) offers the CRC as
// a piece of work; a thread without a file of its own takes the oldest
// piece offered. Before a buffer is read
// into again, the thread settles the piece that used it: computes it
// itself if nobody took it, else waits for whoever did (who waits for
// nothing). So no thread ever waits on work that nobody does, and the CRC
// pieces, begun at 0 each, are joined in file order.
#include "digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>

#include "cksum_crc.h"
#include "internal/scoped.h"
#include "interrupt.h"
#include "tree.h"

namespace mkpatch {
namespace {

// The CRC of one chunk, done by the file's thread or by a helper.
struct Piece {
    const unsigned char* data = nullptr;
    size_t size = 0;
    uint32_t crc = 0;  // the register of the chunk alone, begun at 0
    enum class State { kIdle, kOffered, kTaken, kDone } state = State::kIdle;
};

struct MdContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~MdContext() { EVP_MD_CTX_free(ctx); }
};

class Digester {
public:
    Digester(int dirfd, const std::vector<std::string>& names, const DigestWork& work,
             std::vector<FileDigest>* out, unsigned threads)
        : dirfd_(dirfd), names_(names), work_(work), out_(*out), helpers_(threads > 1 && work.crc && work.crcAside) {
        // Largest first, so that the longest file starts at once.
        std::vector<std::pair<int64_t, size_t>> sized;
        for (size_t i = 0; i < names.size(); ++i) {
            struct stat st {};
            const int64_t size =
                ::fstatat(dirfd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_size : 0;
            sized.emplace_back(-size, i);
        }
        std::stable_sort(sized.begin(), sized.end());
        for (const auto& [size, index] : sized) order_.push_back(index);
    }

    // Runs the work on the calling thread and threads - 1 more.
    void Run(unsigned threads) {
        std::vector<std::jthread> others;
        try {
            for (unsigned i = 1; i < threads; ++i) others.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            // Fewer threads do the same work.
        }
        Work();
    }

private:
    void Work() {
        std::unique_ptr<unsigned char[]> buffers;
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !offered_.empty() || next_ < order_.size() || busy_ == 0; });
            if (!offered_.empty()) {
                Piece* piece = offered_.front();
                offered_.pop_front();
                piece->state = Piece::State::kTaken;
                lock.unlock();
                const uint32_t crc = CrcUpdate(0, piece->data, piece->size);
                lock.lock();
                piece->crc = crc;
                piece->state = Piece::State::kDone;
                changed_.notify_all();
            } else if (next_ < order_.size()) {
                const size_t index = order_[next_++];
                ++busy_;
                lock.unlock();
                if (!buffers) buffers.reset(new unsigned char[kDigestChunk * kDigestChunks]);
                DigestOne(names_[index], buffers.get(), &out_[index]);
                lock.lock();
                --busy_;
                changed_.notify_all();
            } else {
                return;  // no file left, none being read, nothing offered
            }
        }
    }

    void Offer(Piece* piece) {
        std::lock_guard lock(mutex_);
        piece->state = Piece::State::kOffered;
        offered_.push_back(piece);
        changed_.notify_all();
    }

    // Until the piece is done: computed here if still offered, else waited
    // for.
    void Settle(Piece* piece) {
        std::unique_lock lock(mutex_);
        if (piece->state == Piece::State::kOffered) {
            offered_.erase(std::find(offered_.begin(), offered_.end(), piece));
            piece->state = Piece::State::kTaken;
            lock.unlock();
            piece->crc = CrcUpdate(0, piece->data, piece->size);
            lock.lock();
            piece->state = Piece::State::kDone;
            return;
        }
        changed_.wait(lock, [&] { return piece->state == Piece::State::kDone; });
    }

    // Reads up to kDigestChunk bytes: fewer only at the end of the file.
    static ssize_t ReadChunk(int fd, unsigned char* buf) {
        size_t got = 0;
        while (got < kDigestChunk) {
            const ssize_t n = ::read(fd, buf + got, kDigestChunk - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(got);
    }

    void DigestOne(const std::string& name, unsigned char* buffers, FileDigest* digest) {
        orva::UniqueFd fd(OpenRegularAt(dirfd_, name, &digest->error));
        if (!fd) return;
        MdContext md;
        if (work_.sha256 && (md.ctx == nullptr || EVP_DigestInit_ex(md.ctx, EVP_sha256(), nullptr) != 1)) {
            digest->error = name + ": SHA-256 cannot be computed";
            return;
        }
        Piece pieces[kDigestChunks];
        uint32_t crc = 0;
        uint64_t length = 0;
        size_t chunks = 0, joined = 0;  // chunks read, chunks whose CRC is joined
        auto joinOldest = [&] {
            Piece& piece = pieces[joined++ % kDigestChunks];
            if (piece.state != Piece::State::kIdle) {
                Settle(&piece);
                crc = CrcJoin(crc, piece.crc, piece.size);
                piece.state = Piece::State::kIdle;
            }
        };
        for (;;) {
            if (chunks >= kDigestChunks) joinOldest();  // its buffer is the next one
            if (Interrupted()) {
                digest->error = name + ": interrupted";
                break;
            }
            unsigned char* buf = buffers + (chunks % kDigestChunks) * kDigestChunk;
            const ssize_t n = ReadChunk(fd.get(), buf);
            if (n < 0) {
                digest->error = name + ": " + std::strerror(errno);
                break;
            }
            if (n == 0) break;
            const size_t size = static_cast<size_t>(n);
            length += size;
            if (work_.crc) {
                Piece& piece = pieces[chunks % kDigestChunks];
                piece.data = buf;
                piece.size = size;
                if (helpers_) {
                    Offer(&piece);
                } else {
                    piece.crc = CrcUpdate(0, buf, size);
                    piece.state = Piece::State::kDone;
                }
            }
            ++chunks;
            if (work_.sha256 && EVP_DigestUpdate(md.ctx, buf, size) != 1) {
                digest->error = name + ": SHA-256 cannot be computed";
                break;
            }
        }
        // No piece may outlive the buffers, also after an error.
        while (joined < chunks) joinOldest();
        if (!digest->ok()) return;
        unsigned int size = 0;
        if (work_.sha256 && (EVP_DigestFinal_ex(md.ctx, digest->sha256.data(), &size) != 1 ||
                             size != digest->sha256.size())) {
            digest->error = name + ": SHA-256 cannot be computed";
            return;
        }
        digest->hasSha256 = work_.sha256;
        if (work_.crc) digest->crc = CksumFinish(crc, length);
        digest->hasCrc = work_.crc;
        digest->size = static_cast<int64_t>(length);
    }

    const int dirfd_;
    const std::vector<std::string>& names_;
    const DigestWork work_;
    std::vector<FileDigest>& out_;
    const bool helpers_;  // pieces are offered to other threads

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece*> offered_;
    std::vector<size_t> order_;
    size_t next_ = 0;   // in order_
    unsigned busy_ = 0; // threads reading a file
};

}  // namespace

std::string FileDigest::Sha256Hex() const {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : sha256) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0xF];
    }
    return text;
}

unsigned DigestThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp<unsigned>(static_cast<unsigned>(cpus), 1, kMaxDigestThreads);
}

void DigestFiles(int dirfd, const std::vector<std::string>& names, const DigestWork& work, Digests* digests) {
    if (names.empty()) return;
    unsigned threads = work.threads == 0 ? DigestThreads() : std::min(work.threads, kMaxDigestThreads);
    // More threads than files help only with the CRC pieces: one more.
    threads = std::min<unsigned>(threads, static_cast<unsigned>(names.size()) + (work.crc && work.crcAside ? 1 : 0));
    std::vector<FileDigest> out(names.size());
    Digester digester(dirfd, names, work, &out, threads);
    digester.Run(threads);
    for (size_t i = 0; i < names.size(); ++i) (*digests)[names[i]] = std::move(out[i]);
}

}  // namespace mkpatch
