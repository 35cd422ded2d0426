#include "common/argument_bytes.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>

#include "common/ordered_jobs.h"
#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "platform/file_mapping.h"
#include "platform/foreign_file.h"

namespace tools {
namespace {

// A UTF-8 sequence has at most three continuation bytes (10xxxxxx): a text
// window's edge moves back over that many at most, onto the lead.
constexpr std::size_t kMaxCut = 3;

bool IsContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The grid edge `edge` moved back so that it splits no sequence: the first
// byte of the next window is no continuation byte. p holds the bytes from
// `first` on, the one at edge included.
std::size_t CutAt(const unsigned char* p, std::size_t first, std::size_t edge) {
    std::size_t cut = edge;
    while (edge - cut < kMaxCut && cut > first && IsContinuation(p[cut - first])) --cut;
    return cut;
}

std::size_t WindowCount(std::size_t n) {
    return (n + ArgumentBytes::kWindow - 1) / ArgumentBytes::kWindow;
}

// Threads for count windows: none for a few windows or on one core.
std::size_t ThreadsFor(std::size_t count) {
    if (count < ArgumentBytes::kThreadedWindows) return 0;
    const std::size_t cores = std::thread::hardware_concurrency();
    return cores <= 1 ? 0 : std::min({ArgumentBytes::kMaxThreads, cores, count});
}

// A job on a thread takes several windows: every wake-up of a thread costs
// a switch, which a window alone does not pay for. A checked job keeps
// little; a made one holds its escaped bytes until written, so that they
// bound the memory (slots times their size): text comes out about as long as
// it went in, hex twice as long.
constexpr std::size_t kCheckedPerJob = 16;
constexpr std::size_t kTextPerJob = 2;
constexpr std::size_t kHexPerJob = 1;

std::size_t JobCount(std::size_t windows, std::size_t perJob) {
    return (windows + perJob - 1) / perJob;
}

// Some windows' text check, made ahead on a thread.
struct CheckedJob {
    std::vector<unsigned char> buffer;
    bool text = true;
    std::vector<std::size_t> ends;
};

// Some windows' escaped bytes, made ahead on a thread.
struct MadeJob {
    std::vector<unsigned char> buffer;
    std::string bytes;
};

}  // namespace

ArgumentBytes::ArgumentBytes(const CMsgSerializer& message)
    : m_begin(static_cast<const unsigned char*>(message.ResultView())),
      m_size(m_begin != nullptr ? static_cast<std::size_t>(message.ResultFileSize()) : 0),
      m_file(message.ResultFile()) {}

bool ArgumentBytes::InView(const unsigned char* from, std::size_t size) const {
    return m_begin != nullptr && from >= m_begin && size <= m_size &&
           static_cast<std::size_t>(from - m_begin) <= m_size - size;
}

bool ArgumentBytes::Read(const unsigned char* from, std::size_t size,
                         std::vector<unsigned char>& buffer) const {
    if (m_file == platform::kNoHandle) return false;
    if (buffer.size() < size) buffer.resize(std::max(size, kWindow + 2 * kMaxCut + 1));
    std::uint32_t got = 0;
    return platform::ReadFromFileAt(m_file, from - m_begin, buffer.data(),
                                    static_cast<std::uint32_t>(size), &got) &&
           got == size;
}

ArgumentBytes::Piece ArgumentBytes::Take(const unsigned char* from, std::size_t size,
                                         std::vector<unsigned char>& buffer) const {
    if (!InView(from, size)) return {{from, size}, false};
    // A read that fails or comes short (the file cut short) leaves the
    // mapping's bytes, which its guard keeps readable.
    if (Read(from, size, buffer)) return {{buffer.data(), size}, false};
    return {{from, size}, true};
}

void ArgumentBytes::Done(const Piece& piece) {
    if (piece.mapped) platform::ReleaseViewPages(piece.bytes.data(), piece.bytes.size());
}

ArgumentBytes::TextWindow ArgumentBytes::CheckWindow(const unsigned char* bytes, std::size_t n,
                                                     std::size_t k,
                                                     std::vector<unsigned char>& buffer) const {
    // Taken with the bytes that tell where its edges are cut: up to kMaxCut
    // before its start and one past its end.
    const std::size_t start = k * kWindow;
    const std::size_t end = std::min(n, start + kWindow);
    const std::size_t first = start < kMaxCut ? 0 : start - kMaxCut;
    const std::size_t last = end < n ? end + 1 : end;
    const Piece piece = Take(bytes + first, last - first, buffer);
    const unsigned char* const p = piece.bytes.data();
    const std::size_t from = start == 0 ? 0 : CutAt(p, first, start);
    TextWindow window;
    window.end = end < n ? CutAt(p, first, end) : end;
    window.text = IsText(p + (from - first), window.end - from);
    Done(piece);
    return window;
}

bool ArgumentBytes::IsTextArgument(const unsigned char* bytes, std::size_t n,
                                   std::vector<std::size_t>* ends) const {
    ends->clear();
    if (n == 0 || bytes[n - 1] != 0) return false;
    const std::size_t text = n - 1;
    const std::size_t count = WindowCount(text);
    const std::size_t jobs = JobCount(count, kCheckedPerJob);
    OrderedJobs<CheckedJob> checked(jobs, ThreadsFor(count), [&](std::size_t j, CheckedJob& job) {
        job.ends.clear();
        job.text = true;
        const std::size_t stop = std::min(count, (j + 1) * kCheckedPerJob);
        for (std::size_t k = j * kCheckedPerJob; k < stop && job.text; ++k) {
            const TextWindow window = CheckWindow(bytes, text, k, job.buffer);
            job.text = window.text;
            job.ends.push_back(window.end);
        }
    });
    while (const CheckedJob* job = checked.Next()) {
        if (!job->text) return false;
        ends->insert(ends->end(), job->ends.begin(), job->ends.end());
    }
    return true;
}

template <typename PutWindow>
void ArgumentBytes::PutWindows(ChunkedOut& out, std::size_t count, const MadeSize& size,
                               const PutWindow& put) const {
    const std::size_t threads = ThreadsFor(count);
    if (threads == 0) {
        std::vector<unsigned char> buffer;
        for (std::size_t k = 0; k < count; ++k) put(out, k, buffer);
        return;
    }
    OrderedJobs<MadeJob> made(JobCount(count, size.windows), threads,
                              [&](std::size_t j, MadeJob& job) {
                                  job.bytes.clear();
                                  job.bytes.reserve(size.bytes);
                                  ChunkedOut to([&job](const char* data, std::size_t n) {
                                      job.bytes.append(data, n);
                                      return true;
                                  });
                                  const std::size_t stop = std::min(count, (j + 1) * size.windows);
                                  for (std::size_t k = j * size.windows; k < stop; ++k)
                                      put(to, k, job.buffer);
                                  to.Flush();
                              });
    while (const MadeJob* job = made.Next()) out.PutMade(job->bytes);
}

void ArgumentBytes::PutText(ChunkedOut& out, const unsigned char* bytes,
                            const std::vector<std::size_t>& ends) const {
    // Room for a few escapes more than the windows' bytes.
    const MadeSize size{kTextPerJob, kTextPerJob * kWindow + kTextPerJob * kWindow / 8};
    PutWindows(out, ends.size(), size,
               [&](ChunkedOut& to, std::size_t k, std::vector<unsigned char>& buffer) {
                   const std::size_t from = k == 0 ? 0 : ends[k - 1];
                   const Piece piece = Take(bytes + from, ends[k] - from, buffer);
                   PutJsonChars(to,
                                std::string_view(reinterpret_cast<const char*>(piece.bytes.data()),
                                                 piece.bytes.size()));
                   Done(piece);
               });
}

void ArgumentBytes::PutHex(ChunkedOut& out, const unsigned char* bytes, std::size_t n) const {
    const MadeSize size{kHexPerJob, 2 * kHexPerJob * kWindow};
    PutWindows(out, WindowCount(n), size,
               [&](ChunkedOut& to, std::size_t k, std::vector<unsigned char>& buffer) {
                   const std::size_t from = k * kWindow;
                   const Piece piece = Take(bytes + from, std::min(n - from, kWindow), buffer);
                   tools::PutHex(to, piece.bytes.data(), piece.bytes.size());
                   Done(piece);
               });
}

}  // namespace tools
