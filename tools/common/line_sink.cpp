/*
 * Lines from many threads gather in m_pending under m_mutex, and the one thread that has set
 * m_writing moves them out batch by batch with the mutex released. m_writing thus acts as a
 * second, longer-held lock: its holder alone writes to the output and uses m_batch, while others
 * may still queue. Whoever takes the output must finish with WriteAllAndRelease, since lines
 * queued meanwhile have no other writer and waiting threads would sleep on. A Line goes through
 * PutLine when short, or holds the output itself when it is long or ordered.
 */
#include "common/line_sink.h"

#include <cstdio>
#include <utility>

#include "common/brief_lock.h"
#include "common/tool_cli.h"
#include "platform/env.h"
#include "platform/handle.h"
#include "platform/utf16.h"

namespace tools {
namespace {

std::unique_ptr<std::fstream> OpenForAppending(const std::string& path) {
    std::unique_ptr<std::fstream> file = platform::OpenFileStreamAt(
        platform::FromUtf8(path).c_str(), std::ios::out | std::ios::app | std::ios::binary);
    if (file != nullptr && !file->is_open()) file.reset();
    return file;
}

}  // namespace

LineSink::LineSink(const char* program) : m_program(program) {}

LineSink::~LineSink() = default;

bool LineSink::OpenFile(const std::string& path) {
    // Opened before the output is taken, so a failure leaves the current output untouched.
    std::unique_ptr<std::fstream> file = OpenForAppending(path);
    if (file == nullptr) return false;
    std::unique_lock<std::mutex> lock = LockBriefly(m_mutex);
    TakeOutput(lock);
    m_file = std::move(file);
    m_path = path;
    WriteAllAndRelease(lock);
    return true;
}

void LineSink::PutLine(std::string_view line) {
    std::unique_lock<std::mutex> lock = LockBriefly(m_mutex);
    QueueLocked(lock, line);
    WriteQueuedLocked(lock);
}

void LineSink::Queue(std::string_view line) {
    std::unique_lock<std::mutex> lock = LockBriefly(m_mutex);
    QueueLocked(lock, line);
}

void LineSink::WriteQueued() {
    std::unique_lock<std::mutex> lock = LockBriefly(m_mutex);
    WriteQueuedLocked(lock);
}

void LineSink::PutMadeLine(MakeLine make) {
    std::unique_lock<std::mutex> lock = LockBriefly(m_mutex);
    // The wait lets go of the lock, so it comes before make: a number taken in make is queued
    // before another thread's make can take the next.
    m_changed.wait(lock, [this] { return !m_writing || m_pending.size() < kMaxPendingBytes; });
    // A make that fails leaves no part of its line to be joined to the next.
    const std::size_t before = m_pending.size();
    try {
        make.make(make.context, m_pending);
    } catch (...) {
        m_pending.resize(before);
        throw;
    }
    WriteQueuedLocked(lock);
}

bool LineSink::HoldOutputFor(Order order) {
    std::unique_lock<std::mutex> lock = LockBriefly(m_mutex);
    TakeOutput(lock);
    try {
        return order.order(order.context);
    } catch (...) {
        WriteAllAndRelease(lock);  // no Line holds the output to let it go
        throw;
    }
}

void LineSink::QueueLocked(std::unique_lock<std::mutex>& lock, std::string_view line) {
    // The limit counts only during a write, because without a writer nobody would drain the text
    // and wake this thread. It is tested before the append, so a line can overshoot it: 1,048,500
    // bytes pending plus a line of 200 gives 1,048,700.
    m_changed.wait(lock, [this] { return !m_writing || m_pending.size() < kMaxPendingBytes; });
    m_pending.append(line);
}

void LineSink::WriteQueuedLocked(std::unique_lock<std::mutex>& lock) {
    if (m_writing || m_pending.empty()) return;  // the writing thread takes it with its next batch
    m_writing = true;
    WriteAllAndRelease(lock);
}

void LineSink::Reopen() {
    std::unique_lock<std::mutex> lock = LockBriefly(m_mutex);
    if (m_path.empty()) return;
    TakeOutput(lock);
    // m_writing stays set while the file is opened without the lock, so other threads can queue
    // but none can write or change m_path.
    lock.unlock();
    std::unique_ptr<std::fstream> fresh = OpenForAppending(m_path);
    if (fresh != nullptr) {
        m_file = std::move(fresh);
    } else {
        Complain(m_program, "cannot reopen " + m_path + " (" +
                                SystemErrorPhrase(platform::LastError()) +
                                "); still writing to the file open before");
    }
    LockBriefly(lock);
    WriteAllAndRelease(lock);
}

void LineSink::TakeOutput(std::unique_lock<std::mutex>& lock) {
    m_changed.wait(lock, [this] { return !m_writing; });
    m_writing = true;
    WritePending(lock);
}

void LineSink::WriteAllAndRelease(std::unique_lock<std::mutex>& lock) {
    WritePending(lock);
    m_writing = false;
    m_changed.notify_all();
}

void LineSink::WritePending(std::unique_lock<std::mutex>& lock) {
    // The loop ends with the lock held and nothing pending, so no line can slip in before
    // WriteAllAndRelease clears m_writing.
    while (!m_pending.empty()) {
        m_batch.swap(m_pending);
        lock.unlock();
        WriteOut(m_batch.data(), m_batch.size());
        m_batch.clear();
        LockBriefly(lock);
        m_changed.notify_all();  // room again for threads held back
    }
}

void LineSink::WriteOut(const char* data, std::size_t size) {
    bool ok = false;
    if (m_file != nullptr) {
        m_file->write(data, static_cast<std::streamsize>(size));
        m_file->flush();
        ok = m_file->good();
        m_file->clear();  // try again with the next batch
    } else {
        ok = std::fwrite(data, 1, size, stdout) == size;
        // fflush stands first so that it runs even after a short fwrite.
        ok = std::fflush(stdout) == 0 && ok;
    }
    if (!ok && !m_failing) {
        Complain(m_program, "cannot write to " + (m_path.empty() ? "standard output" : m_path) +
                                " (" + SystemErrorPhrase(platform::LastError()) +
                                "); lines are lost until writing works again");
    }
    m_failing = !ok;
}

LineSink::Line::Line(LineSink& sink) : m_sink(sink), m_unwinding(std::uncaught_exceptions()) {}

LineSink::Line::~Line() {
    End();
}

void LineSink::Line::Append(const char* data, std::size_t size) {
    if (m_refused) return;
    if (m_streaming) {
        m_sink.WriteOut(data, size);
        return;
    }
    m_text.append(data, size);
    // A text of 65,536 bytes is still kept whole; at 65,537 the output is taken and stays taken
    // until End.
    if (m_text.size() <= kWholeLineBytes) return;
    if (!m_held) {
        std::unique_lock<std::mutex> lock = LockBriefly(m_sink.m_mutex);
        m_sink.TakeOutput(lock);
    }
    m_streaming = true;
    m_sink.WriteOut(m_text.data(), m_text.size());
    m_text.clear();
}

void LineSink::Line::End() {
    if (m_ended) return;
    m_ended = true;
    // Ended by an exception in its making: what was not written yet is
    // dropped rather than printed as a line cut short.
    const bool dropped = std::uncaught_exceptions() > m_unwinding && !m_streaming;
    if (!m_held && !m_streaming) {
        if (dropped) return;
        m_text += '\n';
        m_sink.PutLine(m_text);
        return;
    }
    if (!m_refused && !dropped) {
        // Held and still whole: the line and its newline in one write.
        m_text += '\n';
        // After streaming m_text held nothing, so this writes just the newline, which also closes
        // a streamed line that an exception cut short.
        m_sink.WriteOut(m_text.data(), m_text.size());
    }
    std::unique_lock<std::mutex> lock = LockBriefly(m_sink.m_mutex);
    m_sink.WriteAllAndRelease(lock);
}

}  // namespace tools
