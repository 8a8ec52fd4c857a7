// A TCP relay for the benchmarks: each accepted connection is carried to a target on
// a connection of its own, capped or cut on purpose, as a store that caps each
// connection and a network that drops some treat a client.
//
//   bench_relay --to IPV4:PORT [--listen IPV4] [--port N] [--cap-mibps N]
//               [--reset-after-mib M [--reset-first K]] [--cut-parts N,... [--part-mib P]]
//
// Listens on 127.0.0.1 (or the IPv4 address given) at port N, or one the system picks,
// and prints that port on a line of its own. Each reset is told by one line on stderr.
// Ends on SIGTERM or SIGINT.
//
//   --cap-mibps N        each direction of each connection carries at most N MiB/s: a token
//                        bucket refilled as time passes, holding at most 1 ms of bytes
//                        (16 KiB at the least), so that no burst outruns the cap
//   --reset-after-mib M  a connection that has carried M MiB, both directions counted
//                        together, is reset: both sides closed with SO_LINGER 0, so that each
//                        peer gets a RST where it expected bytes
//   --reset-first K      only the first K connections to reach M MiB are reset; 0 (the
//                        default) resets every one
//   --cut-parts N,...    follows the requests going to the target (plain HTTP with bodies
//                        framed by Content-Length; a connection that sends a chunked body is
//                        not followed further) and cuts the first request for each part
//                        listed, once: its connection is reset after half of the part's body
//                        has passed. An upload's part is the request's partNumber=N; a
//                        download's is worked out from the start A of "Range: bytes=A-" as
//                        A / P MiB + 1, so that a range resumed from the middle of a part
//                        counts as that part, already seen. The body of a range is its length
//                        when the header gives the end, P MiB when it does not.
//   --part-mib P         the part size that maps a range to a part (default 64)
//
// A reset that one peer sends is passed on to the other as a reset too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::size_t BufferSize = 256 * 1024;
constexpr std::size_t MaxHeadBytes = 64 * 1024;
// A capped direction waits for at least this much allowance before it reads again: small
// enough to keep the flow smooth, large enough that the relay does not wake per packet.
constexpr std::size_t SmallestCappedRead = 16 * 1024;

struct Options {
    sockaddr_in target{};
    in_addr listenOn{};
    std::uint16_t port = 0;
    double capBytesPerSecond = 0;      // 0: no cap
    std::uint64_t resetAfterBytes = 0; // 0: no resets by volume
    long resetFirst = 0;
    std::set<long> cutParts;
    std::uint64_t partBytes = 64 * MiB;
};

Options options;
std::atomic<long> connectionsAccepted{0};
std::atomic<long> resetsClaimed{0};

// Which listed parts have been cut already; uploads and downloads apart.
class TPartsSeen {
public:
    // True the first time this part of this kind is seen and it is listed to be cut.
    bool claim(bool upload, long part) {
        if (options.cutParts.count(part) == 0)
            return false;
        std::lock_guard lock(m_mutex);
        return (upload ? m_uploads : m_downloads).insert(part).second;
    }

private:
    std::mutex m_mutex;
    std::set<long> m_uploads;
    std::set<long> m_downloads;
};

TPartsSeen partsSeen;

class TTokenBucket {
public:
    explicit TTokenBucket(double bytesPerSecond)
        : m_rate(bytesPerSecond), m_depth(std::max(bytesPerSecond / 1000.0, double{SmallestCappedRead})),
          m_tokens(m_depth), m_last(Clock::now()) {}

    bool capped() const { return m_rate > 0; }

    std::size_t available(Clock::time_point now) {
        if (!capped())
            return BufferSize;
        m_tokens = std::min(m_depth, m_tokens + std::chrono::duration<double>(now - m_last).count() * m_rate);
        m_last = now;
        return m_tokens < 0 ? 0 : static_cast<std::size_t>(m_tokens);
    }
    void spend(std::size_t bytes) {
        if (capped())
            m_tokens -= static_cast<double>(bytes);
    }
    // How long until at least bytes may pass; the bucket has just been refilled.
    Clock::duration until(std::size_t bytes) const {
        const double missing = static_cast<double>(bytes) - m_tokens;
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(missing / m_rate));
    }
    // What to wait for before the next read: a whole small read, or the whole bucket if it is smaller.
    std::size_t worthReading() const { return std::min(SmallestCappedRead, static_cast<std::size_t>(m_depth)); }

private:
    double m_rate;
    double m_depth;
    double m_tokens;
    Clock::time_point m_last;
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

std::optional<std::uint64_t> digitsAt(std::string_view text, std::size_t at) {
    if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at])))
        return std::nullopt;
    std::uint64_t value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
        value = value * 10 + static_cast<std::uint64_t>(text[at++] - '0');
    return value;
}

// What one request head says that a cut needs.
struct RequestSeen {
    std::optional<long> partNumber;
    std::optional<std::uint64_t> rangeFirst;
    std::optional<std::uint64_t> rangeLast;
    std::uint64_t contentLength = 0;
    bool chunked = false;
};

RequestSeen readHead(std::string_view head) {
    RequestSeen seen;
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view first = head.substr(0, lineEnd);
    const std::string_view target = first.substr(0, first.rfind(' '));
    for (const std::string_view name : {"?partNumber=", "&partNumber="})
        if (const std::size_t at = target.find(name); at != std::string_view::npos)
            if (const auto number = digitsAt(target, at + name.size()))
                seen.partNumber = static_cast<long>(*number);
    std::size_t start = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (start < head.size()) {
        std::size_t end = head.find("\r\n", start);
        if (end == std::string_view::npos)
            end = head.size();
        const std::string_view line = head.substr(start, end - start);
        start = end + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string name = lower(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        if (name == "content-length") {
            seen.contentLength = digitsAt(value, 0).value_or(0);
        } else if (name == "transfer-encoding") {
            seen.chunked = lower(value).find("chunked") != std::string::npos;
        } else if (name == "range" && value.rfind("bytes=", 0) == 0) {
            seen.rangeFirst = digitsAt(value, 6);
            if (const std::size_t dash = value.find('-'); seen.rangeFirst && dash != std::string_view::npos)
                seen.rangeLast = digitsAt(value, dash + 1);
        }
    }
    return seen;
}

// One relayed connection: both sockets, both directions, on one thread.
class TRelayedConnection {
public:
    TRelayedConnection(long id, int client, int server)
        : m_id(id), m_fds{client, server}, m_flows{Flow(options.capBytesPerSecond), Flow(options.capBytesPerSecond)} {}
    ~TRelayedConnection() {
        for (const int fd : m_fds)
            if (fd >= 0)
                ::close(fd);
    }
    TRelayedConnection(const TRelayedConnection&) = delete;
    TRelayedConnection& operator=(const TRelayedConnection&) = delete;

    void run() {
        for (;;) {
            const Clock::time_point now = Clock::now();
            pollfd polled[2] = {{m_fds[0], 0, 0}, {m_fds[1], 0, 0}};
            std::optional<Clock::duration> wait;
            bool open = false;
            for (int from = 0; from < 2; ++from) {
                Flow& flow = m_flows[from];
                const int to = 1 - from;
                if (flow.start < flow.end) {
                    polled[to].events |= POLLOUT;
                    open = true;
                } else if (!flow.ended) {
                    open = true;
                    if (flow.bucket.available(now) >= flow.bucket.worthReading() || !flow.bucket.capped()) {
                        polled[from].events |= POLLIN;
                    } else {
                        const Clock::duration left = flow.bucket.until(flow.bucket.worthReading());
                        wait = wait ? std::min(*wait, left) : left;
                    }
                }
            }
            if (!open)
                return; // both directions ended and flushed: closed in the ordinary way
            for (pollfd& each : polled)
                if (each.events == 0)
                    each.fd = -1; // not asked about, so that a hang-up does not wake the loop for nothing
            timespec timeout{};
            if (wait) {
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*wait).count();
                timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
                timeout.tv_nsec = static_cast<long>(ns % 1000000000);
            }
            if (::ppoll(polled, 2, wait ? &timeout : nullptr, nullptr) < 0) {
                if (errno == EINTR)
                    continue;
                return resetBoth();
            }
            for (int from = 0; from < 2; ++from) {
                const int to = 1 - from;
                if ((polled[from].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !readInto(from))
                    return resetBoth();
                if ((polled[to].revents & (POLLOUT | POLLHUP | POLLERR)) != 0 && !writeFrom(from))
                    return resetBoth();
            }
            if (const char* why = resetDue()) {
                std::fprintf(stderr, "bench_relay: connection %ld reset %s, after %.1f MiB\n", m_id, why,
                             static_cast<double>(m_carried) / static_cast<double>(MiB));
                return resetBoth();
            }
        }
    }

private:
    struct Flow {
        explicit Flow(double cap) : bucket(cap), buffer(BufferSize) {}
        TTokenBucket bucket;
        std::vector<char> buffer;
        std::size_t start = 0;
        std::size_t end = 0;
        bool ended = false;
    };

    // Reads what the bucket allows from one side; false when the connection is to be reset.
    bool readInto(int from) {
        Flow& flow = m_flows[from];
        if (flow.start < flow.end || flow.ended)
            return true;
        const std::size_t allowed = std::min(flow.buffer.size(), flow.bucket.available(Clock::now()));
        if (allowed == 0)
            return true;
        const ssize_t got = ::recv(m_fds[from], flow.buffer.data(), allowed, MSG_DONTWAIT);
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (got == 0) {
            flow.ended = true;
            ::shutdown(m_fds[1 - from], SHUT_WR);
            return true;
        }
        const std::size_t size = static_cast<std::size_t>(got);
        flow.bucket.spend(size);
        flow.start = 0;
        flow.end = size;
        m_carried += size;
        if (from == 0)
            watchRequests(flow.buffer.data(), size);
        else if (m_cutDownloadAt)
            m_downloadBodyPassed += size;
        return true;
    }

    bool writeFrom(int from) {
        Flow& flow = m_flows[from];
        if (flow.start == flow.end)
            return true;
        const ssize_t put = ::send(m_fds[1 - from], flow.buffer.data() + flow.start, flow.end - flow.start,
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        flow.start += static_cast<std::size_t>(put);
        return true;
    }

    // Follows the request heads and bodies going to the target, when parts are to be cut.
    void watchRequests(const char* data, std::size_t size) {
        std::size_t used = 0;
        while (used < size && m_following && !options.cutParts.empty()) {
            if (m_bodyLeft > 0) {
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(m_bodyLeft, size - used));
                m_bodyLeft -= take;
                used += take;
                if (m_cutUploadAt)
                    m_uploadBodyPassed += take;
                continue;
            }
            const std::size_t before = m_head.size();
            const std::size_t take = std::min(size - used, MaxHeadBytes - before);
            m_head.append(data + used, take);
            const std::size_t end = m_head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
            if (end == std::string::npos) {
                used += take;
                m_following = m_head.size() < MaxHeadBytes;
                continue;
            }
            used += end + 4 - before;
            startRequest(readHead(std::string_view(m_head).substr(0, end + 2)));
            m_head.clear();
        }
    }

    void startRequest(const RequestSeen& seen) {
        m_bodyLeft = seen.contentLength;
        m_following = !seen.chunked;
        m_cutUploadAt.reset();
        m_cutDownloadAt.reset();
        m_uploadBodyPassed = 0;
        m_downloadBodyPassed = 0;
        if (seen.partNumber && seen.contentLength > 0 && partsSeen.claim(true, *seen.partNumber)) {
            m_cutPart = *seen.partNumber;
            m_cutUploadAt = seen.contentLength / 2;
        } else if (seen.rangeFirst && !seen.partNumber) {
            const long part = static_cast<long>(*seen.rangeFirst / options.partBytes) + 1;
            if (partsSeen.claim(false, part)) {
                const std::uint64_t length = seen.rangeLast && *seen.rangeLast >= *seen.rangeFirst
                                                 ? *seen.rangeLast - *seen.rangeFirst + 1
                                                 : options.partBytes;
                m_cutPart = part;
                m_cutDownloadAt = length / 2;
            }
        }
    }

    // Why this connection is to be reset now, or nullptr.
    const char* resetDue() {
        if (m_cutUploadAt && m_uploadBodyPassed >= *m_cutUploadAt) {
            std::snprintf(m_why, sizeof m_why, "in upload part %ld, half of its %.1f MiB sent", m_cutPart,
                          static_cast<double>(*m_cutUploadAt * 2) / static_cast<double>(MiB));
            return m_why;
        }
        if (m_cutDownloadAt && m_downloadBodyPassed >= *m_cutDownloadAt) {
            std::snprintf(m_why, sizeof m_why, "in the range of download part %ld, half of its %.1f MiB received",
                          m_cutPart, static_cast<double>(*m_cutDownloadAt * 2) / static_cast<double>(MiB));
            return m_why;
        }
        if (options.resetAfterBytes > 0 && !m_spared && m_carried >= options.resetAfterBytes) {
            const long claimed = resetsClaimed.fetch_add(1);
            if (options.resetFirst == 0 || claimed < options.resetFirst) {
                if (options.resetFirst > 0)
                    std::snprintf(m_why, sizeof m_why, "(%ld of the first %ld to carry %.0f MiB)", claimed + 1,
                                  options.resetFirst,
                                  static_cast<double>(options.resetAfterBytes) / static_cast<double>(MiB));
                else
                    std::snprintf(m_why, sizeof m_why, "(every connection, at %.0f MiB)",
                                  static_cast<double>(options.resetAfterBytes) / static_cast<double>(MiB));
                return m_why;
            }
            m_spared = true;
        }
        return nullptr;
    }

    void resetBoth() {
        const linger abrupt{1, 0};
        for (int& fd : m_fds) {
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
            ::close(fd);
            fd = -1;
        }
    }

    long m_id;
    int m_fds[2];    // the client's, the target's
    Flow m_flows[2]; // client to target, target to client
    std::uint64_t m_carried = 0;
    bool m_spared = false;
    // The request stream to the target, followed for --cut-parts.
    bool m_following = true;
    std::string m_head;
    std::uint64_t m_bodyLeft = 0;
    long m_cutPart = 0;
    std::optional<std::uint64_t> m_cutUploadAt;
    std::optional<std::uint64_t> m_cutDownloadAt;
    std::uint64_t m_uploadBodyPassed = 0;
    std::uint64_t m_downloadBodyPassed = 0;
    char m_why[160] = {};
};

void relay(int client) {
    const long id = ++connectionsAccepted;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 ||
        ::connect(server, reinterpret_cast<const sockaddr*>(&options.target), sizeof options.target) != 0) {
        std::fprintf(stderr, "bench_relay: connection %ld: the target refused: %s\n", id, std::strerror(errno));
        const linger abrupt{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
        ::close(client);
        if (server >= 0)
            ::close(server);
        return;
    }
    const int on = 1;
    for (const int fd : {client, server})
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    TRelayedConnection(id, client, server).run();
}

bool parseAddress(const std::string& text, sockaddr_in& address) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    address.sin_family = AF_INET;
    const long port = std::atol(text.c_str() + colon + 1);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return port > 0 && port < 65536 && ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) == 1;
}

bool parseParts(const std::string& text, std::set<long>& parts) {
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::optional<std::uint64_t> number = digitsAt(text, at);
        if (!number || *number == 0 || at + std::to_string(*number).size() != comma)
            return false;
        parts.insert(static_cast<long>(*number));
        at = comma + 1;
    }
    return !parts.empty();
}

int usage() {
    std::fprintf(stderr, "usage: bench_relay --to IPV4:PORT [--listen IPV4] [--port N] [--cap-mibps N]\n"
                         "                   [--reset-after-mib M [--reset-first K]] [--cut-parts N,... "
                         "[--part-mib P]]\n");
    return 2;
}

extern "C" void stop(int) {
    _exit(0);
}

} // namespace

int main(int argc, char** argv) {
    options.listenOn.s_addr = htonl(INADDR_LOOPBACK);
    bool haveTarget = false;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc)
            return usage();
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        char* end = nullptr;
        const double number = std::strtod(value.c_str(), &end);
        const bool numeric = end != value.c_str() && *end == '\0' && number >= 0;
        if (name == "--to")
            haveTarget = parseAddress(value, options.target);
        else if (name == "--listen" && ::inet_pton(AF_INET, value.c_str(), &options.listenOn) == 1)
            continue;
        else if (name == "--port" && numeric && number < 65536)
            options.port = static_cast<std::uint16_t>(number);
        else if (name == "--cap-mibps" && numeric && number > 0)
            options.capBytesPerSecond = number * static_cast<double>(MiB);
        else if (name == "--reset-after-mib" && numeric && number > 0)
            options.resetAfterBytes = static_cast<std::uint64_t>(number * static_cast<double>(MiB));
        else if (name == "--reset-first" && numeric)
            options.resetFirst = static_cast<long>(number);
        else if (name == "--cut-parts" && parseParts(value, options.cutParts))
            continue;
        else if (name == "--part-mib" && numeric && number >= 1)
            options.partBytes = static_cast<std::uint64_t>(number * static_cast<double>(MiB));
        else
            return usage();
    }
    if (!haveTarget)
        return usage();
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, stop);
    std::signal(SIGINT, stop);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = options.listenOn;
    address.sin_port = htons(options.port);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 128) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("bench_relay");
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE)
                continue;
            std::perror("bench_relay: accept");
            return 1;
        }
        std::thread(relay, fd).detach();
    }
}
