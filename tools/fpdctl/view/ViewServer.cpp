#include "ViewServer.h"

#include "PageFiles.h"
#include "Protocol.h"
#include "RequestChecks.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <set>

namespace fpdctl {
namespace view {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

const char* ContentType(const std::string& name) {
    auto ends = [&](const char* ext) {
        const std::string e = ext;
        return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

}  // namespace

class CSession {
public:
    virtual ~CSession() = default;
    virtual void Close() = 0;
};

// Sessions alive, so that Stop can close them. I/O thread only.
class CSessions {
public:
    void Add(const std::shared_ptr<CSession>& s) {
        for (auto it = m_all.begin(); it != m_all.end();) it = it->expired() ? m_all.erase(it) : std::next(it);
        m_all.push_back(s);
    }
    void CloseAll() {
        for (auto& w : m_all)
            if (auto s = w.lock()) s->Close();
        m_all.clear();
    }

private:
    std::vector<std::weak_ptr<CSession>> m_all;
};

namespace {

CSessions& Sessions() {
    static CSessions sessions;  // I/O thread only
    return sessions;
}

std::atomic<uint64_t> g_nextClient{1};

class CWsSession : public CSession, public IViewClient, public std::enable_shared_from_this<CWsSession> {
public:
    CWsSession(tcp::socket socket, CViewHub& hub, std::function<void(const std::string&)> log)
        : m_ws(std::move(socket)), m_hub(hub), m_log(std::move(log)), m_id(g_nextClient++) {}

    void Start(http::request<http::string_body> request) {
        m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // Beast itself closes with 1009 past this; the protocol's limit
        // (1008) is checked on each message below it.
        m_ws.read_message_max(64 * 1024);
        m_ws.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            if (!self->m_hub.Join(self)) {
                self->m_closeReason = websocket::close_reason(websocket::close_code::try_again_later, "too many clients");
                self->SendClose();
                return;
            }
            self->m_joined = true;
            self->Read();
        });
    }

    uint64_t Id() const override { return m_id; }

    void SendText(std::string text) override {
        if (m_closing) return;
        if (m_texts.size() >= kMaxQueuedMessages) {
            Shut(websocket::close_code::try_again_later, "the page reads too slowly");
            return;
        }
        m_texts.push_back(std::make_shared<const std::string>(std::move(text)));
        Write();
    }
    void SendFrame(std::shared_ptr<const std::vector<uint8_t>> frame) override {
        if (m_closing) return;
        m_frame = std::move(frame);
        Write();
    }
    void StatsDue() override {
        m_statsDue = true;
        Write();
    }
    void Refuse(const std::string& reason) override {
        if (m_log) m_log("view: client " + std::to_string(m_id) + " closed (1008): " + reason);
        Shut(websocket::close_code::policy_error, reason.substr(0, 120));
    }
    void Close() override {
        Shut(websocket::close_code::going_away, "fpdctl stops");
    }

private:
    void Read() {
        m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
                self->Gone();
                return;
            }
            if (self->m_closing) return;
            if (!self->m_ws.got_text()) {
                self->m_buffer.clear();
                self->Refuse("a binary message");
                return;
            }
            if (self->m_buffer.size() > kMaxMessageBytes) {
                const size_t n = self->m_buffer.size();
                self->m_buffer.clear();
                self->Refuse("message of " + std::to_string(n) + " bytes, more than " +
                             std::to_string(kMaxMessageBytes));
                return;
            }
            const std::string text = beast::buffers_to_string(self->m_buffer.data());
            self->m_buffer.clear();
            self->m_hub.OnText(self, text);
            if (!self->m_closing) self->Read();
        });
    }

    void Write() {
        if (m_writing || m_closing) return;
        if (!m_texts.empty()) {
            auto text = m_texts.front();
            m_texts.pop_front();
            WriteText(text);
        } else if (m_frame) {
            auto frame = std::move(m_frame);
            m_frame.reset();
            m_ws.binary(true);
            const auto buffer = net::buffer(*frame);
            WriteMessage(buffer, std::move(frame));
        } else if (m_statsDue && m_joined) {
            m_statsDue = false;
            WriteText(std::make_shared<const std::string>(m_hub.StatsFor(m_id)));
        }
    }
    void WriteText(std::shared_ptr<const std::string> text) {
        m_ws.text(true);
        const auto buffer = net::buffer(*text);
        WriteMessage(buffer, std::move(text));
    }
    // One write path for both kinds of message: the buffer's owner rides
    // along until the write completes.
    void WriteMessage(net::const_buffer buffer, std::shared_ptr<const void> owner) {
        m_writing = true;
        m_ws.async_write(buffer, [self = shared_from_this(), owner = std::move(owner)](beast::error_code ec, size_t) {
            self->Written(ec);
        });
    }
    void Written(beast::error_code ec) {
        m_writing = false;
        if (ec) {
            Gone();
            return;
        }
        if (m_closing) {
            if (!m_closeSent) SendClose();
            return;
        }
        Write();
    }

    void Shut(websocket::close_code code, const std::string& reason) {
        if (m_closing) return;
        const auto keep = shared_from_this();  // Leave drops the hub's reference
        m_closing = true;
        m_closeReason = websocket::close_reason(code, reason);
        m_texts.clear();
        m_frame.reset();
        Gone();
        if (!m_writing) SendClose();
    }
    void SendClose() {
        m_closeSent = true;
        m_ws.async_close(m_closeReason, [self = shared_from_this()](beast::error_code) {});
    }
    // Out of the hub, once.
    void Gone() {
        if (m_joined) m_hub.Leave(m_id);
        m_joined = false;
    }

    // Without permessage-deflate: the server never offers it, so its code is left out.
    websocket::stream<beast::tcp_stream, false> m_ws;
    CViewHub& m_hub;
    std::function<void(const std::string&)> m_log;
    const uint64_t m_id;
    beast::flat_buffer m_buffer;
    std::deque<std::shared_ptr<const std::string>> m_texts;
    std::shared_ptr<const std::vector<uint8_t>> m_frame;
    bool m_statsDue = false;
    bool m_writing = false;
    bool m_joined = false;
    bool m_closing = false;
    bool m_closeSent = false;
    websocket::close_reason m_closeReason;
};

class CHttpSession : public CSession, public std::enable_shared_from_this<CHttpSession> {
public:
    CHttpSession(tcp::socket socket, CViewHub& hub, uint16_t port, std::function<void(const std::string&)> log)
        : m_stream(std::move(socket)), m_hub(hub), m_port(port), m_log(std::move(log)) {}

    void Read() {
        m_parser.emplace();
        m_parser->header_limit(8 * 1024);
        m_parser->body_limit(8 * 1024);
        m_stream.expires_after(std::chrono::seconds(30));
        http::async_read(m_stream, m_buffer, *m_parser, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec == http::error::header_limit || ec == http::error::body_limit) {
                self->Answer(http::status::payload_too_large, "text/plain", "request too large\n", false);
                return;
            }
            if (ec) {
                self->m_stream.socket().close(ec);
                return;
            }
            self->OnRequest(self->m_parser->release());
        });
    }
    void Close() override {
        beast::error_code ec;
        m_stream.socket().close(ec);
    }

private:
    void OnRequest(http::request<http::string_body> req) {
        const std::string host(req[http::field::host]);
        const std::string origin(req[http::field::origin]);
        if (!HostAllowed(host, m_port) || !OriginAllowed(origin, host)) {
            if (m_log) m_log("view: refused a request for " + std::string(req.target()) + " (Host '" + host + "', Origin '" +
                             origin + "'): 403");
            Answer(http::status::forbidden, "text/plain", "forbidden: Host or Origin is not this server\n", false);
            return;
        }
        const std::string target(req.target());
        const std::string path = target.substr(0, target.find('?'));
        if (websocket::is_upgrade(req)) {
            if (path != "/ws") {
                Answer(http::status::not_found, "text/plain", "not found\n", false);
                return;
            }
            if (m_hub.Clients() >= kMaxClients) {
                Answer(http::status::service_unavailable, "text/plain", "too many clients\n", false);
                return;
            }
            auto ws = std::make_shared<CWsSession>(m_stream.release_socket(), m_hub, m_log);
            Sessions().Add(ws);
            ws->Start(std::move(req));
            return;
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            Answer(http::status::method_not_allowed, "text/plain", "only GET\n", req.keep_alive());
            return;
        }
        if (path == "/stats.json") {
            Answer(http::status::ok, "application/json", m_hub.StatsJson(), req.keep_alive());
            return;
        }
        const PageFile* file = FindPageFile(path == "/" ? "index.html" : path.substr(1));
        if (file == nullptr) {
            Answer(http::status::not_found, "text/plain", "not found\n", req.keep_alive());
            return;
        }
        Answer(http::status::ok, ContentType(file->name),
               std::string(reinterpret_cast<const char*>(file->data), file->size), req.keep_alive(),
               req.method() == http::verb::head);
    }

    void Answer(http::status status, const char* type, std::string body, bool keepAlive, bool headOnly = false) {
        auto res = std::make_shared<http::response<http::string_body>>(status, 11);
        res->set(http::field::server, "fpdctl view");
        res->set(http::field::content_type, type);
        res->set(http::field::cache_control, "no-store");
        res->set("X-Content-Type-Options", "nosniff");
        res->set("X-Frame-Options", "DENY");
        res->set("Content-Security-Policy",
                 "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; script-src 'self'; "
                 "connect-src 'self'; frame-ancestors 'none'");
        res->keep_alive(keepAlive);
        const size_t size = body.size();
        if (!headOnly) res->body() = std::move(body);
        res->prepare_payload();
        if (headOnly) res->content_length(size);
        http::async_write(m_stream, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
            if (ec || !res->keep_alive()) {
                self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
                self->m_stream.socket().close(ec);
                return;
            }
            self->Read();
        });
    }

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    boost::optional<http::request_parser<http::string_body>> m_parser;
    CViewHub& m_hub;
    const uint16_t m_port;
    std::function<void(const std::string&)> m_log;
};

}  // namespace

CViewServer::CViewServer(net::io_context& io, CViewHub& hub, std::function<void(const std::string&)> log)
    : m_io(io), m_hub(hub), m_log(std::move(log)), m_acceptor(io) {}

bool CViewServer::Listen(const tcp::endpoint& at, std::string* error) {
    beast::error_code ec;
    m_acceptor.open(at.protocol(), ec);
    if (!ec) m_acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) m_acceptor.bind(at, ec);
    if (!ec) m_acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        *error = "cannot listen on " + at.address().to_string() + ":" + std::to_string(at.port()) + ": " + ec.message();
        return false;
    }
    m_port = m_acceptor.local_endpoint().port();
    Accept();
    return true;
}

void CViewServer::Accept() {
    m_acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) return;  // closed by Stop
        auto s = std::make_shared<CHttpSession>(std::move(socket), m_hub, m_port, m_log);
        Sessions().Add(s);
        s->Read();
        Accept();
    });
}

void CViewServer::Stop() {
    beast::error_code ec;
    m_acceptor.close(ec);
    Sessions().CloseAll();
}

}  // namespace view
}  // namespace fpdctl
