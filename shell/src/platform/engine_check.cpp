#include "platform/engine_check.hpp"

#include <libsoup/soup.h>

#include "access_token/access_token.hpp"

namespace kelvo::shell::platform {

struct EngineCheck::Impl : std::enable_shared_from_this<EngineCheck::Impl> {
    std::string url;
    std::string token;
    Done done;
    gint64 deadline_us;
    SoupSession* session;
    GCancellable* cancellable = g_cancellable_new();
    guint retry = 0;
    bool stopped = false;

    Impl(std::string origin, std::string t, Done d, std::chrono::milliseconds patience)
        : url(std::move(origin) + "/api/"),
          token(std::move(t)),
          done(std::move(d)),
          deadline_us(g_get_monotonic_time() + std::chrono::duration_cast<std::chrono::microseconds>(patience).count()),
          // A proxy set for the desktop must never see the engine check; an engine that is still starting
          // refuses at once, and one that hangs is given a few seconds per attempt.
          session(soup_session_new_with_options("proxy-resolver", nullptr, "timeout", 5u, nullptr)) {}

    ~Impl() {
        g_object_unref(cancellable);
        g_object_unref(session);
    }

    struct Attempt {
        std::shared_ptr<Impl> self;
        SoupMessage* message;
        std::string nonce;
    };

    void ask() {
        retry = 0;
        auto* attempt = new Attempt{shared_from_this(), soup_message_new("GET", url.c_str()), access_token::make_nonce()};
        soup_message_add_flags(attempt->message, SOUP_MESSAGE_NO_REDIRECT);
        soup_message_headers_append(soup_message_get_request_headers(attempt->message),
                                    std::string(access_token::nonce_header).c_str(), attempt->nonce.c_str());
        soup_session_send_and_read_async(session, attempt->message, G_PRIORITY_DEFAULT, cancellable, &Impl::answered,
                                         attempt);
    }

    static void answered(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Attempt> attempt(static_cast<Attempt*>(data));
        Impl& self = *attempt->self;
        GError* error = nullptr;
        GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
        if (body) g_bytes_unref(body);
        if (!self.stopped) {
            if (!error) {
                const char* proof = soup_message_headers_get_one(soup_message_get_response_headers(attempt->message),
                                                                 std::string(access_token::proof_header).c_str());
                self.finish(judge_engine_answer(static_cast<int>(soup_message_get_status(attempt->message)),
                                                proof ? std::optional<std::string_view>(proof) : std::nullopt,
                                                self.token, attempt->nonce));
            } else if (g_get_monotonic_time() >= self.deadline_us) {
                self.finish(EngineVerdict::silent);
            } else {
                self.retry = g_timeout_add(400, &Impl::ask_again, &self);
            }
        }
        if (error) g_error_free(error);
        g_object_unref(attempt->message);
    }

    static gboolean ask_again(gpointer data) {
        static_cast<Impl*>(data)->ask();
        return G_SOURCE_REMOVE;
    }

    void finish(EngineVerdict verdict) {
        stopped = true;
        done(verdict);
    }

    void stop() {
        stopped = true;
        if (retry) g_source_remove(retry);
        retry = 0;
        g_cancellable_cancel(cancellable);
    }
};

EngineCheck::EngineCheck(std::string engine_origin, std::string token, Done done, std::chrono::milliseconds patience)
    : impl_(std::make_shared<Impl>(std::move(engine_origin), std::move(token), std::move(done), patience)) {
    impl_->ask();
}

EngineCheck::~EngineCheck() { impl_->stop(); }

}  // namespace kelvo::shell::platform
