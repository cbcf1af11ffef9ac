#include "http_client/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

namespace kelvo::http_client {

class TrustStore {
public:
    explicit TrustStore(X509_STORE* store) : store_(store) {}
    ~TrustStore() { X509_STORE_free(store_); }
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;
    X509_STORE* get() const { return store_; }

private:
    X509_STORE* store_;
};

namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter>;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// What the callbacks share with the call; they run on the performing thread.
struct Transfer {
    const Request* request;
    Response* response;
    std::exception_ptr callback_error;
    bool cancelled = false;
    CURL* curl = nullptr;
    bool status_told = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (!t->request->on_data) {
        t->response->body.append(data, n);
        return n;
    }
    try {
        if (t->request->on_status && !t->status_told) {
            t->status_told = true;
            long status = 0;
            curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
            if (!t->request->on_status(static_cast<int>(status))) {
                t->cancelled = true;
                return CURL_WRITEFUNC_ERROR;
            }
        }
        if (t->request->on_data(std::string_view(data, n))) return n;
        t->cancelled = true;
    } catch (...) {
        t->callback_error = std::current_exception();
    }
    return CURL_WRITEFUNC_ERROR;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line (after a redirect or an interim 1xx): only the final reply's headers count.
        t->response->headers.clear();
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return n;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    try {
        return t->request->read_body(std::span<char>(buffer, size * count));
    } catch (...) {
        t->callback_error = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

int on_progress(void* user, curl_off_t dl_total, curl_off_t dl_now, curl_off_t ul_total, curl_off_t ul_now) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->cancel && t->request->cancel->load()) {
        t->cancelled = true;
        return 1;
    }
    if (!t->request->on_progress) return 0;
    try {
        if (t->request->on_progress(Progress{dl_now, dl_total, ul_now, ul_total})) return 0;
        t->cancelled = true;
    } catch (...) {
        t->callback_error = std::current_exception();
    }
    return 1;
}

ErrorKind kind_of(CURLcode code, CURL* curl) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return ErrorKind::invalid_url;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return ErrorKind::could_not_connect;
        case CURLE_OPERATION_TIMEDOUT: {
            // Until the request could be sent, the wait was for the connection (TLS included).
            curl_off_t pretransfer = 0;
            curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
            return pretransfer == 0 ? ErrorKind::connect_timeout : ErrorKind::read_timeout;
        }
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return ErrorKind::tls_failure;
        case CURLE_TOO_MANY_REDIRECTS:
            return ErrorKind::too_many_redirects;
        case CURLE_ABORTED_BY_CALLBACK:
            return ErrorKind::cancelled;
        default:
            return ErrorKind::protocol_error;
    }
}

void set(CURL* curl, CURLoption option, auto value) {
    if (CURLcode rc = curl_easy_setopt(curl, option, value); rc != CURLE_OK)
        throw std::runtime_error(std::string("Could not set up an HTTP request: ") + curl_easy_strerror(rc));
}

long whole_seconds(std::chrono::milliseconds ms) {
    auto s = std::chrono::ceil<std::chrono::seconds>(ms).count();
    return static_cast<long>(std::max<long long>(1, s));
}

// Hands the shared store to the connection's TLS context in place of one read from a file.
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* user) {
    auto* store = static_cast<const TrustStore*>(user);
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store->get());
    return CURLE_OK;
}

}  // namespace

std::shared_ptr<const TrustStore> load_trust_store(const std::string& path) {
    std::string file = path;
    if (file.empty()) {
        if (const char* env = std::getenv(ca_bundle_env); env && *env) file = env;
    }
    if (file.empty()) {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        file = info && info->cainfo ? info->cainfo : "/etc/ssl/certs/ca-certificates.crt";
    }
    X509_STORE* store = X509_STORE_new();
    if (!store) throw std::bad_alloc();
    auto owned = std::make_shared<const TrustStore>(store);
    if (X509_STORE_load_file(store, file.c_str()) != 1 || sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) == 0)
        throw std::runtime_error("Could not read the certificate authorities in " + file + ".");
    // As libcurl does for its own stores: a certificate of the bundle ends a chain even when it is not a root.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    return owned;
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

std::string_view to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::invalid_url: return "invalid address";
        case ErrorKind::could_not_connect: return "could not connect";
        case ErrorKind::connect_timeout: return "connect time-out";
        case ErrorKind::read_timeout: return "read time-out";
        case ErrorKind::tls_failure: return "TLS failure";
        case ErrorKind::protocol_error: return "protocol error";
        case ErrorKind::too_many_redirects: return "too many redirects";
        case ErrorKind::cancelled: return "cancelled";
    }
    return "unknown";
}

Response perform(const Request& request) {
    global_init();
    CurlHandle handle(curl_easy_init());
    if (!handle) throw std::runtime_error("Could not set up an HTTP request.");
    CURL* curl = handle.get();

    // libcurl would happily take other schemes (file:, ftp:, ...); refuse them before anything starts.
    auto scheme_end = request.url.find("://");
    std::string scheme = scheme_end == std::string::npos ? "" : request.url.substr(0, scheme_end);
    if (!iequals(scheme, "http") && !iequals(scheme, "https"))
        throw TransportError(ErrorKind::invalid_url, "invalid address: only http and https are allowed");

    Response response;
    Transfer transfer{&request, &response, nullptr};
    transfer.curl = curl;
    char error_text[CURL_ERROR_SIZE] = {};

    set(curl, CURLOPT_URL, request.url.c_str());
    const char* protocols = request.https_only ? "https" : "http,https";
    set(curl, CURLOPT_PROTOCOLS_STR, protocols);
    set(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    set(curl, CURLOPT_NOSIGNAL, 1L);
    set(curl, CURLOPT_ERRORBUFFER, error_text);
    set(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (!request.accept_encoding.empty()) set(curl, CURLOPT_ACCEPT_ENCODING, request.accept_encoding.c_str());

    set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    // A stall in either direction: fewer than one byte per second for the whole idle time-out.
    set(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(curl, CURLOPT_LOW_SPEED_TIME, whole_seconds(request.idle_timeout));

    if (request.max_redirects > 0) {
        set(curl, CURLOPT_FOLLOWLOCATION, 1L);
        set(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
        // Authorization and cookies stay with the origin they were given for.
        set(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
    }

    set(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    set(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string ca_bundle = request.ca_bundle;
    if (request.trust_store) {
        // Nothing is read per connection: the shared store replaces the (empty) one libcurl would fill.
        set(curl, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        set(curl, CURLOPT_SSL_CTX_FUNCTION, use_trust_store);
        set(curl, CURLOPT_SSL_CTX_DATA, const_cast<TrustStore*>(request.trust_store.get()));
    } else if (ca_bundle.empty() && request.trust_env) {
        if (const char* env = std::getenv(ca_bundle_env); env && *env) ca_bundle = env;
    }
    if (!request.trust_store && !ca_bundle.empty()) set(curl, CURLOPT_CAINFO, ca_bundle.c_str());
    // An empty proxy turns off the proxy variables of the environment too.
    if (!request.trust_env) set(curl, CURLOPT_PROXY, "");

    HeaderList headers;
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) throw std::bad_alloc();
        (void)headers.release();
        headers.reset(next);
    };
    add_header("Expect:");
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
            throw std::invalid_argument("An HTTP header name or value holds a line break or a colon.");
        has_content_type = has_content_type || iequals(name, "Content-Type");
        add_header(value.empty() ? name + ":" : name + ": " + value);
    }
    bool has_body = request.body.has_value() || static_cast<bool>(request.read_body);
    // libcurl labels a POST body as a form unless told otherwise; a body is labelled only by the caller.
    if (has_body && !has_content_type) add_header("Content-Type:");
    set(curl, CURLOPT_HTTPHEADER, headers.get());

    const std::string& method = request.method;
    if (method == "HEAD") {
        set(curl, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !has_body) {
        set(curl, CURLOPT_HTTPGET, 1L);
    } else {
        set(curl, CURLOPT_POST, 1L);
        if (request.read_body) {
            set(curl, CURLOPT_READFUNCTION, on_read);
            set(curl, CURLOPT_READDATA, &transfer);
            set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.read_body_size.value_or(-1)));
        } else {
            // libcurl reads the body from the request during the transfer; it is not copied.
            std::string_view body = request.body ? std::string_view(*request.body) : std::string_view("");
            set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            set(curl, CURLOPT_POSTFIELDS, body.data());
        }
        if (method != "POST") set(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    set(curl, CURLOPT_WRITEFUNCTION, on_body);
    set(curl, CURLOPT_WRITEDATA, &transfer);
    set(curl, CURLOPT_HEADERFUNCTION, on_header);
    set(curl, CURLOPT_HEADERDATA, &transfer);
    set(curl, CURLOPT_NOPROGRESS, 0L);
    set(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    set(curl, CURLOPT_XFERINFODATA, &transfer);

    CURLcode rc = curl_easy_perform(curl);
    if (transfer.callback_error) std::rethrow_exception(transfer.callback_error);
    if (rc != CURLE_OK) {
        ErrorKind kind = transfer.cancelled ? ErrorKind::cancelled : kind_of(rc, curl);
        std::string reason = error_text[0] ? error_text : curl_easy_strerror(rc);
        throw TransportError(kind, std::string(to_string(kind)) + ": " + reason);
    }

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    response.url = effective ? effective : request.url;
    return response;
}

}  // namespace kelvo::http_client
