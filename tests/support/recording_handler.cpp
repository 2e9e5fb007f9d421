/*
 * Turns each DownloadProgressHandler callback into a flat Message, stored under one mutex, so
 * tests can compare whole sequences with ==. Transfer figures are kept in a separate list. Each
 * add() notifies ended_, and waitForEnd sleeps on it until a message that is not progress appears.
 * Every accessor returns a copy taken under the lock.
 */
#include "support/recording_handler.h"

#include <chrono>
#include <ostream>

namespace velmora::test {

Message progress(std::int32_t current, std::int32_t maximum, std::string text) {
    return Message{Message::Kind::Progress, current, maximum, std::move(text), std::nullopt};
}

// Errors carry 0/0 as progress numbers, so equality compares only the text and info.
Message error(std::string message, std::optional<std::string> info) {
    return Message{Message::Kind::Error, 0, 0, std::move(message), std::move(info)};
}

Message finished() { return Message{Message::Kind::Finished, 0, 0, {}, std::nullopt}; }

// Goes through add() so that any waitForEnd is woken.
void RecordingHandler::setCurrentProgress(std::int32_t current, std::int32_t maximum, const std::string& text) {
    add(progress(current, maximum, text));
}

void RecordingHandler::showErrorMessage(const std::string& message, const std::optional<std::string>& info) {
    add(error(message, info));
}

void RecordingHandler::downloadFinished() { add(finished()); }

// Figures do not notify ended_, because they never end a run.
void RecordingHandler::setTransferFigures(const net::TransferFigures& figures) {
    std::lock_guard lock(mutex_);
    figures_.push_back(figures);
}

// A copy taken under the lock lets the caller iterate without holding the mutex.
std::vector<net::TransferFigures> RecordingHandler::figures() const {
    std::lock_guard lock(mutex_);
    return figures_;
}

void RecordingHandler::add(Message message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
    // notify_all wakes every waiter, and each one re-checks its predicate.
    ended_.notify_all();
}

std::vector<Message> RecordingHandler::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

// Only consecutive repeats fold: the texts A, A, B, A give A, B, A. Works on one copy from
// messages(), so the lock is taken once.
std::vector<std::string> RecordingHandler::statusTexts() const {
    std::vector<std::string> texts;
    for (const Message& m : messages()) {
        if (m.kind == Message::Kind::Progress && (texts.empty() || texts.back() != m.text)) {
            texts.push_back(m.text);
        }
    }
    return texts;
}

std::vector<Message> RecordingHandler::stepMessages() const { return test::stepMessages(messages()); }

std::vector<Message> stepMessages(const std::vector<Message>& messages) {
    std::vector<Message> steps;
    for (const Message& m : messages) {
        // Download reports are progress messages with a maximum of exactly 10000. Errors, finishes
        // and any other progress are kept.
        if (!(m.kind == Message::Kind::Progress && m.maximum == 10000)) {
            steps.push_back(m);
        }
    }
    return steps;
}

bool RecordingHandler::waitForEnd(int seconds) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so a run that has already ended returns true at
    // once. A time-out returns false.
    return ended_.wait_for(lock, std::chrono::seconds(seconds), [this] {
        for (const Message& m : messages_) {
            // Any Error or Finished anywhere in the list counts, not only the last message.
            if (m.kind != Message::Kind::Progress) return true;
        }
        return false;
    });
}

// Lets GoogleTest print messages readably when an expectation fails.
void PrintTo(const Message& m, std::ostream* os) {
    // There is no default case, so a Kind added later would print nothing.
    switch (m.kind) {
        case Message::Kind::Progress:
            *os << "progress(" << m.current << "/" << m.maximum << ", \"" << m.text << "\")";
            break;
        case Message::Kind::Error:
            *os << "error(\"" << m.text << "\", " << (m.info ? "\"" + *m.info + "\"" : std::string("nullopt")) << ")";
            break;
        case Message::Kind::Finished:
            *os << "finished()";
            break;
    }
}

}  // namespace velmora::test
