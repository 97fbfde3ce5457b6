#pragma once

#include "core/convert/migrator.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvane::testing {

// A Messages API client that records every request and answers from a script.
// Without a scripted answer it echoes a fixed reply. Requests may come from
// several threads; an answer runs outside the lock, so it may wait.
class FakeClient final : public MessagesClient {
public:
    using Answer = std::function<MessageReply(const MessageRequest&)>;

    struct Shared {
        std::mutex mutex;
        std::vector<MessageRequest> requests;
        std::deque<Answer> script;
        Answer fallback = [](const MessageRequest&) { return MessageReply{"converted\n", "end_turn", {}}; };
    };

    explicit FakeClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    MessageReply create_message(const MessageRequest& request) override {
        Answer answer;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->requests.push_back(request);
            if (shared_->script.empty()) {
                answer = shared_->fallback;
            } else {
                answer = std::move(shared_->script.front());
                shared_->script.pop_front();
            }
        }
        return answer(request);
    }

private:
    std::shared_ptr<Shared> shared_;
};

inline FakeClient::Answer reply_with(std::string text, std::string stop_reason = "end_turn") {
    return [text = std::move(text), stop_reason = std::move(stop_reason)](const MessageRequest&) {
        return MessageReply{text, stop_reason, {}};
    };
}

inline FakeClient::Answer fail_with(ApiErrorKind kind, int status, std::string message) {
    return [=](const MessageRequest&) -> MessageReply { throw ApiError(kind, status, message); };
}

} // namespace quorvane::testing
