// Where a peer's output lines go: standard output or a file, from any number
// of threads, whole lines only. A thread hands its line over under one short
// lock; whichever thread finds no write under way writes everything handed
// over so far in one write, and goes on until nothing is left. Under load the
// lines of many threads go out together; when traffic stops, the last line
// is written before its PutLine returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tools {

class LineSink {
  public:
    // Lines waiting while a write is under way, at most (a thread that would
    // go past it waits for the write): bounds memory when the output is slow.
    static constexpr std::size_t kMaxPendingBytes = 1u << 20;
    // A line built with Line that grows past this is written straight
    // through instead of whole.
    static constexpr std::size_t kWholeLineBytes = 64u * 1024;

    // To standard output; program names the complaints on standard error.
    explicit LineSink(const char* program);
    ~LineSink();
    LineSink(const LineSink&) = delete;
    LineSink& operator=(const LineSink&) = delete;

    // Appends to the file at path (UTF-8) from now on; false (the system's
    // error in LastError) when it cannot be opened.
    bool OpenFile(const std::string& path);

    // Hands one whole line over, its newline included.
    void PutLine(std::string_view line);

    // PutLine in two steps, for a caller that orders its lines under a lock
    // of its own: Queue takes the line (lines go out in the order queued),
    // WriteQueued, called after that lock is let go, writes what is queued
    // unless a write is under way (its writer takes it). Every Queue must be
    // followed by a WriteQueued of the same thread.
    void Queue(std::string_view line);
    void WriteQueued();

    // For a caller whose lines carry numbers that must follow their order,
    // with no lock of its own: make runs under the sink's lock and appends one
    // whole line (its newline included) to the text it is given, or nothing;
    // lines go out in the order made, written as by PutLine. make must be
    // quick: it holds up every thread's output.
    template <class Make>
    void PutMadeLine(Make&& make) {
        auto* context = std::addressof(make);
        PutMadeLine(MakeLine{
            const_cast<void*>(static_cast<const void*>(context)),
            [](void* c, std::string& text) { (*static_cast<decltype(context)>(c))(text); }});
    }

    // Opens the file at its path again (after it was moved away): lines
    // handed over before the call go to the old file, lines handed over
    // after it returns to the new one; none is lost or split.
    // When the file cannot be opened the old one stays in use and the reason
    // is reported. Nothing happens for standard output.
    void Reopen();

    class Line;

  private:
    struct MakeLine {
        void* context;
        void (*make)(void* context, std::string& text);
    };
    struct Order {
        void* context;
        bool (*order)(void* context);
    };

    void PutMadeLine(MakeLine make);
    // Takes the output and runs order under the lock; what order says.
    bool HoldOutputFor(Order order);
    // Adds line to what is pending, waiting while too much is.
    void QueueLocked(std::unique_lock<std::mutex>& lock, std::string_view line);
    // Becomes the writer and writes what is pending, unless a write is under way.
    void WriteQueuedLocked(std::unique_lock<std::mutex>& lock);
    // Waits until no thread holds the output, takes it and writes what was
    // handed over; returns with the lock held and nothing pending.
    void TakeOutput(std::unique_lock<std::mutex>& lock);
    // Writes what is pending, batch by batch, then lets go of the output.
    void WriteAllAndRelease(std::unique_lock<std::mutex>& lock);
    // Writes what is pending, batch by batch, the lock let go while writing;
    // only the thread that holds the output calls it.
    void WritePending(std::unique_lock<std::mutex>& lock);
    void WriteOut(const char* data, std::size_t size);

    const char* const m_program;
    std::string m_path;
    std::unique_ptr<std::fstream> m_file;  // null: standard output
    bool m_failing = false;                // the last write failed (reported once)

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_writing = false;  // some thread holds the output
    std::string m_pending;   // whole lines handed over, not yet written
    std::string m_batch;     // what the writing thread writes now
};

// One line built piece by piece (ChunkSink hands the pieces of a
// ChunkedOut): kept whole and handed over at End, or, once it has grown past
// kWholeLineBytes, written straight through while it holds the output, so
// that a huge line needs no room of its size and still never interleaves.
//
// A Line made with an order function holds the output from its start, for a
// caller whose lines carry numbers: once no other thread holds the output
// and the lines handed over before are written, order runs under the sink's
// lock, and every line made or handed over after comes after this one. When
// order says false there is no line: nothing is written, and the output is
// let go at End.
class LineSink::Line {
  public:
    explicit Line(LineSink& sink);
    template <class OrderFunction>
    Line(LineSink& sink, OrderFunction&& order)
        : m_sink(sink), m_held(true), m_unwinding(std::uncaught_exceptions()) {
        auto* context = std::addressof(order);
        m_refused = !sink.HoldOutputFor(Order{
            const_cast<void*>(static_cast<const void*>(context)),
            [](void* c) { return static_cast<bool>((*static_cast<decltype(context)>(c))()); }});
    }
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    void Append(const char* data, std::size_t size);
    // Adds the newline and hands the line over; later calls do nothing.
    void End();

  private:
    LineSink& m_sink;
    std::string m_text;
    bool m_streaming = false;
    bool m_ended = false;
    bool m_held = false;     // holds the output from the start
    bool m_refused = false;  // its order function said there is no line
    int m_unwinding;         // exceptions in flight when it was made
};

}  // namespace tools
