// The plugin's file, text and HTTP helpers against real files and loopback sockets.
#include "clash_client.h"
#include "log_tail.h"
#include "platform/platform.h"
#include "staging_writer.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <iphlpapi.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace velk_tunnel_windows;

// A folder of its own for one test, removed with its contents at the end of the scope. Two random
// numbers in the name keep parallel runs apart.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        m_path = fs::temp_directory_path() /
                 ("velk-plugin-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(m_path);
    }
    ~TempDir() {
        // Removal errors are dropped, because a destructor must not throw.
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Binary mode keeps line ends as they are on Windows. A file that cannot be opened reads as an
// empty string, so a comparison with empty text would not show that the file exists.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeAll(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

TEST(StagingWriter, WritesTheBytesWholeAndReplaces) {
    TempDir dir;
    // The 16 bytes are 10 of JSON with a two-byte character, a NUL, "tail" and 0xFF. Handling them
    // as a C string would stop after 10, and 0xFF is not valid UTF-8.
    const std::string config("{\"a\":\"\xC3\xA9\"}\0tail\xFF", 16);
    ASSERT_TRUE(writeStagingConfig(dir.path(), config));
    EXPECT_EQ(readAll(stagingFile(dir.path())), config);
    EXPECT_FALSE(fs::exists(stagingFile(dir.path()).string() + ".tmp"));

    // Shorter than the first text, so bytes left over from it would show.
    ASSERT_TRUE(writeStagingConfig(dir.path(), "second"));
    EXPECT_EQ(readAll(stagingFile(dir.path())), "second");
    EXPECT_EQ(stagingFile(dir.path()), dir.path() / "staging" / "staging.json");
}

TEST(StagingWriter, FailsWithoutTheDataFolder) {
    TempDir dir;
    // The writer creates the staging folder when it is absent, as the test above relies on, but
    // not the data folder that holds it.
    EXPECT_FALSE(writeStagingConfig(dir.path() / "missing", "{}"));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));

    // A file where the staging folder should be.
    writeAll(dir.path() / "staging", "not a folder");
    EXPECT_FALSE(writeStagingConfig(dir.path(), "{}"));
}

// What the folder holds besides the staged file: the temporary files must all be gone.
std::vector<std::string> otherEntries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename() != "staging.json")
            out.push_back(entry.path().filename().string());
    return out;
}

#ifndef _WIN32
TEST(StagingWriter, StagedFileIsOwnerOnlyWhateverTheUmask) {
    TempDir dir;
    // An empty umask removes no permission bits, so the 0600 checked below has to come from the
    // writer itself. The old mask is put back before the first assertion, because a failed ASSERT
    // leaves the test at once and later tests would inherit the empty mask.
    const mode_t old = ::umask(0);
    const bool written = writeStagingConfig(dir.path(), "{\"secret\":1}");
    ::umask(old);
    ASSERT_TRUE(written);
    struct stat st {};
    // lstat looks at the entry itself and would not follow a link. The mask 07777 also covers the
    // set-id and sticky bits.
    ASSERT_EQ(::lstat(stagingFile(dir.path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(otherEntries(stagingFolder(dir.path())).empty());
}

TEST(StagingWriter, LinksPlantedInTheFolderAreNeverFollowed) {
    TempDir dir;
    // The target lies outside the data folder, so any change to it can only have come through a
    // link.
    TempDir victim;
    const fs::path target = victim.path() / "notes.txt";
    writeAll(target, "victim's own file");
    fs::create_directories(stagingFolder(dir.path()));
    // The old fixed temporary name and the likely-looking ones.
    for (const char* name : {"staging.json.tmp", "staging.json.0.tmp", "staging.json.tmp.tmp"})
        fs::create_symlink(target, stagingFolder(dir.path()) / name);
    // The write must succeed although these names are taken, and without going through or removing
    // the links.
    ASSERT_TRUE(writeStagingConfig(dir.path(), "{\"credential\":\"x\"}"));
    EXPECT_EQ(readAll(target), "victim's own file");
    EXPECT_EQ(readAll(stagingFile(dir.path())), "{\"credential\":\"x\"}");
    EXPECT_FALSE(fs::is_symlink(stagingFile(dir.path())));
    EXPECT_EQ(otherEntries(stagingFolder(dir.path())).size(), 3u); // the planted links only

    // A link planted at the staged name itself is replaced, its target untouched.
    fs::remove(stagingFile(dir.path()));
    fs::create_symlink(target, stagingFile(dir.path()));
    ASSERT_TRUE(writeStagingConfig(dir.path(), "{}"));
    EXPECT_FALSE(fs::is_symlink(stagingFile(dir.path())));
    EXPECT_EQ(readAll(target), "victim's own file");
}

TEST(StagingWriter, RefusesAStagingFolderThatIsALink) {
    TempDir dir;
    TempDir elsewhere;
    // The link leads to a real folder that can be written, so following it would work. The refusal
    // has to come from noticing the link.
    fs::create_directory_symlink(elsewhere.path(), stagingFolder(dir.path()));
    EXPECT_FALSE(writeStagingConfig(dir.path(), "{}"));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}
#else
// The staged file's own DACL: this user, SYSTEM and Administrators, nothing inherited from a
// folder that every user may write.
TEST(StagingWriter, StagedFileIsForTheUserSystemAndAdministratorsOnly) {
    TempDir dir;
    ASSERT_TRUE(writeStagingConfig(dir.path(), "{\"secret\":1}"));
    EXPECT_TRUE(otherEntries(stagingFolder(dir.path())).empty());

    // dacl will point into the memory of sd, so sd is freed at the very end, after the last look
    // at an entry.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(stagingFile(dir.path()).c_str(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                    &sd),
              ERROR_SUCCESS);
    wchar_t* text = nullptr;
    // The text form is there to be shown with a failure; text stays null if the conversion fails.
    ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                         DACL_SECURITY_INFORMATION, &text, nullptr);
    const std::string sddl = text != nullptr ? fs::path(text).string() : std::string();
    LocalFree(text);
    SCOPED_TRACE(sddl);
    // A null DACL is not an empty one: it gives everyone full access.
    ASSERT_NE(dacl, nullptr);

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    // The first call has no buffer and serves to learn the size; the second fills the buffer.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // The user's SID lives inside this buffer and expected[0] points at it, so the vector has to
    // stay alive and unchanged through the loop.
    std::vector<unsigned char> user(size);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
    CloseHandle(token);
    PSID system = nullptr;
    PSID admins = nullptr;
    // SY and BA are the SDDL short names for Local System and the built-in Administrators group.
    // Both SIDs are allocated by the call and released with LocalFree.
    ConvertStringSidToSidW(L"SY", &system);
    ConvertStringSidToSidW(L"BA", &admins);
    PSID expected[] = {reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, system, admins};

    // Only the user, SYSTEM and Administrators, nothing inherited. (Windows shows exactly
    // these three, protected; Wine, without stored descriptors, shows what the file's mode
    // allows, which no longer includes other users.)
    ASSERT_GE(dacl->AceCount, 2);
    bool userAllowed = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &ace));
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << i;
        EXPECT_EQ(allowed->Header.AceFlags & INHERITED_ACE, 0) << i;
        // The SID is stored in place at the end of the entry, so the address of SidStart is the
        // address of the SID.
        const bool known = EqualSid(&allowed->SidStart, expected[0]) ||
                           EqualSid(&allowed->SidStart, expected[1]) ||
                           EqualSid(&allowed->SidStart, expected[2]);
        EXPECT_TRUE(known) << "ACE " << i << " is for someone else";
        userAllowed = userAllowed || EqualSid(&allowed->SidStart, expected[0]);
    }
    // The loop accepts a list that names only SYSTEM and Administrators; this makes sure that the
    // user can still reach the file.
    EXPECT_TRUE(userAllowed);
    LocalFree(system);
    LocalFree(admins);
    LocalFree(sd);
}

TEST(StagingWriter, AFilePlantedAtTheOldTemporaryNameIsLeftAlone) {
    TempDir dir;
    fs::create_directories(stagingFolder(dir.path()));
    const fs::path planted = stagingFolder(dir.path()) / "staging.json.tmp";
    writeAll(planted, "planted");
    ASSERT_TRUE(writeStagingConfig(dir.path(), "{}"));
    EXPECT_EQ(readAll(planted), "planted");
    EXPECT_EQ(readAll(stagingFile(dir.path())), "{}");
}
#endif

TEST(LogTail, TailStartsAtALineStartAndStaysWithinTheCap) {
    struct Case {
        const char* name;
        std::string content;
        std::string expected;
    };
    // Lines of a known length let the expected cut be worked out: 3000 of them make exactly
    // 300,000 bytes.
    const std::string line = std::string(99, 'x') + "\n"; // 100 bytes
    std::string big;
    while (big.size() < 300'000)
        big += line;
    big.resize(300'000);
    // The last 262,144 bytes begin at offset 37,856, which is 56 bytes into a line. The 44 bytes
    // left of that line, line feed included, are dropped, so 262,100 bytes are expected.
    const std::string tailOfBig = big.substr(300'000 - kLogTailLimit);
    // A file exactly as long as the limit is treated like a longer one: everything up to and
    // including the first line feed, at index 10, goes, which is 11 bytes.
    std::string exact(kLogTailLimit, 'y');
    exact[10] = '\n';
    // Five bytes over the limit and no line start to look for, so the last 262,144 bytes come back
    // uncut.
    std::string noNewline(kLogTailLimit + 5, 'z');
    // Cutting after this line feed would leave nothing, so the tail is expected whole.
    std::string newlineLast(kLogTailLimit, 'w');
    newlineLast.back() = '\n';
    const Case cases[] = {
        {"empty", "", ""},
        {"small kept whole", "first\nsecond\n", "first\nsecond\n"},
        {"small without line feed", "partial", "partial"},
        {"300,000 bytes", big, tailOfBig.substr(tailOfBig.find('\n') + 1)},
        {"exactly 262,144 bytes loses its first line", exact, exact.substr(11)},
        {"no line feed at all", noNewline, std::string(kLogTailLimit, 'z')},
        {"line feed only as the last byte", newlineLast, newlineLast},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeAll(dir.path() / "box.log", c.content);
        const std::string tail = readLogTail(dir.path() / "box.log");
        EXPECT_EQ(tail.size(), c.expected.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of up to 256
        // KiB; the size check above gives the first hint.
        EXPECT_TRUE(tail == c.expected);
    }
    TempDir dir;
    // A log that does not exist yet reads as empty text and not as an error.
    EXPECT_EQ(readLogTail(dir.path() / "missing.log"), "");
    EXPECT_EQ(engineLog(dir.path()), dir.path() / "logs" / "box.log");
}

TEST(ClashClient, ScrapeReadsThePlainDigitsAfterTheFirstQuotedName) {
    struct Case {
        const char* body;
        const char* name;
        std::int64_t expected;
    };
    // The expected values follow a text search, not a JSON parser. The name is matched with both
    // quotes, so "downloadTotalX" does not count. From the first match the search goes on to the
    // next colon, skips blanks and reads digits until something else comes. A sign, a quote or no
    // digit gives 0, 12.9 stops at 12, and 0018 gives 18. When the name first appears as a value,
    // the next colon decides: in the "k" case it is the one after "x", where a quote follows, so
    // the result is 0.
    const Case cases[] = {
        {R"({"downloadTotal":123,"uploadTotal":45})", "downloadTotal", 123},
        {R"({"downloadTotal":123,"uploadTotal":45})", "uploadTotal", 45},
        {R"({"downloadTotal": 	 77})", "downloadTotal", 77},
        {R"({"downloadTotal": -5})", "downloadTotal", 0},
        {R"({"downloadTotal": "5"})", "downloadTotal", 0},
        {R"({"downloadTotal": +5})", "downloadTotal", 0},
        {R"({"downloadTotal":12.9})", "downloadTotal", 12},
        {R"({"downloadTotal":})", "downloadTotal", 0},
        {R"({"downloadTotal")", "downloadTotal", 0},
        {R"({"other":1})", "downloadTotal", 0},
        {"", "downloadTotal", 0},
        {R"({"downloadTotalX":9,"downloadTotal":3})", "downloadTotal", 3},
        {R"({"a":"downloadTotal","downloadTotal":4})", "downloadTotal", 4},
        {R"({"k":"downloadTotal","x":"1","downloadTotal":4})", "downloadTotal", 0}, // first match
        {R"({"downloadTotal" : 9223372036854775807})", "downloadTotal", 9223372036854775807},
        {R"({"downloadTotal":0018})", "downloadTotal", 18},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scrapeJsonInteger(c.body, c.name), c.expected) << c.body;
}

// Sets an environment variable for the length of a scope. The destructor restores the earlier
// value, or unsets the variable if there was none.
class EnvVar {
public:
    EnvVar(const char* name, const char* value)
        : m_name(name) {
        // Copied into a string before the change, since the pointer from getenv may not survive
        // it.
        if (const char* old = std::getenv(name))
            m_old = old;
        set(value);
    }
    ~EnvVar() { set(m_old ? m_old->c_str() : nullptr); }
    void set(const char* value) {
#ifdef _WIN32
        // Windows keeps the C runtime's environment apart from the process's own, and code under
        // test may read either, so both are set. For _putenv_s an empty value means removal;
        // SetEnvironmentVariableA removes on null and can store an empty value.
        _putenv_s(m_name.c_str(), value != nullptr ? value : "");
        SetEnvironmentVariableA(m_name.c_str(), value);
#else
        if (value != nullptr)
            ::setenv(m_name.c_str(), value, 1);
        else
            ::unsetenv(m_name.c_str());
#endif
    }

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

TEST(StagingWriter, DataFolderIsUnderProgramDataOrTheMachineDefault) {
#ifdef _WIN32
    const fs::path fallback = "C:\\ProgramData";
    const std::string here = "C:\\data";
#else
    const fs::path fallback = "/var/lib";
    const std::string here = "/tmp/velk-data";
#endif
    // 259 characters is the longest value still used; with one more, the machine default applies,
    // just as for an unset or empty variable.
    const std::string longest(259, 'p');
    const std::string tooLong(260, 'p');
    struct Case {
        const char* name;
        const char* value;
        fs::path expected;
    };
    const Case cases[] = {
        {"set", here.c_str(), fs::path(here) / "Velk VPN"},
        {"unset", nullptr, fallback / "Velk VPN"},
        {"empty", "", fallback / "Velk VPN"},
        {"259 characters", longest.c_str(), fs::path(longest) / "Velk VPN"},
        {"260 characters", tooLong.c_str(), fallback / "Velk VPN"},
    };
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so each case starts from the original environment.
        EnvVar env("ProgramData", c.value);
        EXPECT_EQ(dataFolder(), c.expected) << c.name;
    }
}

// A loopback server on an ephemeral port that answers one connection with a script.
class OneShotServer {
public:
    // With answer set to false the server reads the request and then says nothing until the client
    // leaves.
    explicit OneShotServer(std::string response, bool answer = true)
        : m_response(std::move(response))
        , m_answer(answer) {
#ifdef _WIN32
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port; getsockname reads the choice back below.
        addr.sin_port = 0;
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_listen, 1);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        // Started last, when the socket is already listening. A client may connect as soon as the
        // constructor returns, because the system queues the connection until accept takes it.
        m_thread = std::thread([this] { serve(); });
    }
    // The thread is joined before its listening socket is closed. It waits in accept without a
    // time limit, so a test has to make one connection to each server or this join never returns.
    ~OneShotServer() {
        if (m_thread.joinable())
            m_thread.join();
        closeSocket(m_listen);
    }
    std::uint16_t port() const {
        return m_port;
    }
    // Read after the client call has returned and the server has finished.
    std::string request() {
        // Joining also makes it correct to read m_request without a lock, since the thread that
        // filled it has ended.
        if (m_thread.joinable())
            m_thread.join();
        return m_request;
    }

private:
#ifdef _WIN32
    using Socket = SOCKET;
    static void closeSocket(Socket s) {
        closesocket(s);
    }
#else
    using Socket = int;
    static void closeSocket(Socket s) {
        ::close(s);
    }
#endif

    void serve() {
        Socket client = ::accept(m_listen, nullptr, nullptr);
        // Bounded, so a client that keeps its connection pooled cannot hang the test.
#ifdef _WIN32
        const DWORD limit = 3000;
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                     sizeof limit);
#else
        // Three seconds without data end a recv on POSIX; the Windows branch sets the same limit
        // in milliseconds.
        const timeval limit{3, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
#endif
        char buf[4096];
        // The blank line ends the request head. A client that closes or stays silent before that
        // breaks the loop and leaves m_request with what came so far, perhaps nothing.
        while (m_request.find("\r\n\r\n") == std::string::npos) {
            const auto n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            m_request.append(buf, static_cast<std::size_t>(n));
        }
        if (m_answer) {
            ::send(client, m_response.data(), static_cast<int>(m_response.size()), 0);
        } else {
            // Silent until the client gives up.
            while (::recv(client, buf, sizeof buf, 0) > 0) {
            }
        }
        // For a response without a Content-Length this close is what marks the end of the body.
        closeSocket(client);
    }

    std::string m_response;
    bool m_answer;
    Socket m_listen;
    std::uint16_t m_port = 0;
    std::string m_request;
    std::thread m_thread;
};

// Well below the server's own limit of three seconds, so against a silent server the client is the
// one to give up first.
platform::HttpTimeouts shortTimeouts() {
    return platform::HttpTimeouts{200, 200, 300, 300};
}

TEST(ClashClient, ErrorBodiesAreReturnedAndTheRequestIsPlain) {
    // Content-Length matches the 26 bytes of the JSON text. The status is 401, yet the body must
    // reach the caller.
    OneShotServer server("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
                         "Content-Length: 26\r\n\r\n{\"message\":\"Unauthorized\"}");
    const std::string body =
        platform::loopbackGet(server.port(), "/connections", "s3cret", shortTimeouts());
    EXPECT_EQ(body, "{\"message\":\"Unauthorized\"}");
    const std::string request = server.request();
    // rfind with position 0 can match only at the start, so this asks whether the request begins
    // with that line.
    EXPECT_EQ(request.rfind("GET /connections HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("User-Agent: VelkVPN/1.0\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("Authorization: Bearer s3cret\r\n"), std::string::npos) << request;
}

TEST(ClashClient, NoSecretNoAuthorizationAndChunkedBodies) {
    // Chunk sizes are hexadecimal: 10 means the 16 bytes of {"downloadTotal" and 5 covers the
    // colon, 12, the brace and the line feed. The split falls inside the JSON, so the pieces have
    // to be joined without their size lines.
    OneShotServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "10\r\n{\"downloadTotal\"\r\n5\r\n:12}\n\r\n0\r\n\r\n");
    const std::string body =
        platform::loopbackGet(server.port(), "/connections", "", shortTimeouts());
    EXPECT_EQ(body, "{\"downloadTotal\":12}\n");
    EXPECT_EQ(server.request().find("Authorization"), std::string::npos);
}

TEST(ClashClient, BodyUntilCloseAndNothingFromASilentOrClosedPort) {
    {
        // No length and no chunks: the body lasts until the server closes the connection.
        OneShotServer server("HTTP/1.0 200 OK\r\n\r\n{\"downloadTotal\":1}");
        EXPECT_EQ(platform::loopbackGet(server.port(), "/connections", "", shortTimeouts()),
                  "{\"downloadTotal\":1}");
    }
    // Kept outside the block, because the port is free only after the server in it has been
    // destroyed.
    std::uint16_t freedPort = 0;
    {
        OneShotServer silent("", false);
        freedPort = silent.port();
        EXPECT_EQ(platform::loopbackGet(silent.port(), "/connections", "", shortTimeouts()), "");
    }
    // The port is closed now (nothing listens there any more).
    EXPECT_EQ(platform::loopbackGet(freedPort, "/connections", "", shortTimeouts()), "");
}

// A loopback server that answers one connection with a head and then a body that never ends:
// trickled a byte at a time, or as fast as the client takes it.
class EndlessServer {
public:
    // A gap above zero sends one byte per gap; zero sends large blocks without a pause.
    explicit EndlessServer(std::chrono::milliseconds gap)
        : m_gap(gap) {
#ifdef _WIN32
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    }

    // Hands out the port before the thread starts, and the socket is listening by then, so the
    // caller can connect right away. Call it once, before the client, since the destructor closes
    // the socket opened here.
    void serve(std::uint16_t& port) {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_listen, 1);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        port = m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~EndlessServer() {
        if (m_thread.joinable())
            m_thread.join();
        closeSocket(m_listen);
    }
    // After the client returned: whether the server was still sending when it hung up.
    bool clientHungUpFirst() {
        // m_hungUp is written by the server thread, so it is read after the join.
        if (m_thread.joinable())
            m_thread.join();
        return m_hungUp;
    }

private:
#ifdef _WIN32
    using Socket = SOCKET;
    static void closeSocket(Socket s) {
        closesocket(s);
    }
#else
    using Socket = int;
    static void closeSocket(Socket s) {
        ::close(s);
    }
#endif

    void run() {
        Socket client = ::accept(m_listen, nullptr, nullptr);
        char buf[4096];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            const auto n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        // 1.5 GiB announced; whatever the client reads of it is up to the client.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1610612736\r\n\r\n"
                                 "{\"downloadTotal\":1,\"pad\":\"";
        ::send(client, head.data(), static_cast<int>(head.size()), 0);
        // One byte per round for the trickle, 64 KiB for the flood; 1024 rounds of the latter make
        // the 64 MiB.
        const std::string block(m_gap.count() > 0 ? 1 : 65536, 'x');
        // Bounded, so a client that never gives up cannot hang the test: 20 s of trickle or
        // 64 MiB of body.
        const int rounds = m_gap.count() > 0 ? static_cast<int>(20000 / m_gap.count()) : 1024;
        for (int i = 0; i < rounds; ++i) {
            // On POSIX a send to a closed connection raises SIGPIPE, which would end the whole
            // test program; MSG_NOSIGNAL turns it into an error result. Windows has no such
            // signal.
            if (::send(client, block.data(), static_cast<int>(block.size()),
#ifdef _WIN32
                       0
#else
                       MSG_NOSIGNAL
#endif
                       ) <= 0) {
                // The first send after the client has left may still succeed, as the data goes
                // into a system buffer. One of the following rounds then fails and sets the flag.
                m_hungUp = true;
                break;
            }
            if (m_gap.count() > 0)
                std::this_thread::sleep_for(m_gap);
        }
        closeSocket(client);
    }

    std::chrono::milliseconds m_gap;
    Socket m_listen{};
    std::uint16_t m_port = 0;
    std::thread m_thread;
    bool m_hungUp = false;
};

TEST(ClashClient, ATricklingBodyEndsAtTheCallsDeadline) {
    // A byte every 50 ms against a deadline of 500 ms gives room for about ten bytes after the
    // opening text.
    EndlessServer server(std::chrono::milliseconds(50));
    std::uint16_t port = 0;
    server.serve(port);
    platform::HttpTimeouts timeouts = shortTimeouts();
    timeouts.overallMs = 500;
    const std::string body = platform::loopbackGet(port, "/connections", "", timeouts);
    // Each byte came well within the receive time-out; only the overall deadline ends it.
    EXPECT_EQ(body.rfind("{\"downloadTotal\":1", 0), 0u);
    EXPECT_TRUE(server.clientHungUpFirst());
}

TEST(ClashClient, AnEndlessBodyEndsAtTheCap) {
    EndlessServer server(std::chrono::milliseconds(0));
    std::uint16_t port = 0;
    server.serve(port);
    platform::HttpTimeouts timeouts = shortTimeouts();
    // A minute is far more than the flood needs, so the size limit has to end the call and not the
    // clock.
    timeouts.overallMs = 60000;
    const std::string body = platform::loopbackGet(port, "/connections", "", timeouts);
    // Exactly the limit: the body is cut there and the part already read is kept.
    EXPECT_EQ(body.size(), platform::kMaxBodyBytes);
    EXPECT_TRUE(server.clientHungUpFirst());
}

TEST(ClashClient, ARefusedListenerIsSentNothing) {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    bool asked = false;
    const std::string body =
        platform::loopbackGet(server.port(), "/connections", "s3cret", shortTimeouts(), [&] {
            // Returning false refuses the listener; the flag proves that the check ran at all.
            asked = true;
            return false;
        });
    EXPECT_TRUE(asked);
    EXPECT_EQ(body, "");
#ifdef _WIN32
    // WinHTTP connects only after the check: release the one-shot server with an empty
    // connection of our own.
    {
        // Connecting and closing without a byte lets accept return and makes recv report the end,
        // so the server thread finishes and request() can join it.
        SOCKET poke = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(server.port());
        ::connect(poke, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        closesocket(poke);
    }
#endif
    EXPECT_EQ(server.request(), ""); // not even the request line
}

// What the owner check keeps, over a scripted socket table: an approval holds for the same
// sockets under the same service on the same port; anything else walks again.
TEST(ClashClient, TheOwnerWalkIsKeptOnlyForTheSocketsItSaw) {
    using Sockets = std::optional<std::vector<std::uint64_t>>;
    std::vector<Sockets> readings; // identify() answers these in turn, then repeats the last
    std::size_t read = 0;
    int walks = 0;
    // Both system calls are replaced, so the test decides which sockets are seen and counts how
    // often the process tree is walked.
    ListenerOwnerCheck owners(ListenerOwnerCheck::Platform{
        .identify =
            [&](std::uint16_t) {
                // The index stops at the last reading, so a step with one entry shows the same
                // table however often it is read.
                const Sockets s = readings[std::min(read, readings.size() - 1)];
                ++read;
                return s;
            },
        .ownedBelow =
            [&](std::uint16_t, std::uint32_t) {
                // The walk always approves. A refusal in the steps below must therefore come from
                // the check itself.
                ++walks;
                return true;
            },
    });
    const auto script = [&](std::vector<Sockets> next) {
        readings = std::move(next);
        read = 0;
    };
    // One call to allows(). The steps share a single owners object, so their order matters and
    // walks is a running total.
    struct Step {
        const char* name;
        std::vector<Sockets> readings;
        std::uint16_t port;
        std::uint32_t servicePid;
        bool allowed;
        int walks; // in all so far
    };
    // One listening socket with the identity 7.
    const Sockets one{{7}};
    // One approval is kept at a time: asking for 9192 costs walk 2 and pushes out 9191, which then
    // costs walk 3. Service pid 0 and an empty table are refused without a walk, and the empty
    // table also drops the approval, hence walk 4. An unreadable table is walked on each call, 5
    // and 6, because there is nothing to compare later. In the step with two readings the table
    // changes from 7 to 7 and 8 around walk 7, so the answer stands but is not kept; walk 8 sees a
    // steady table and is.
    const Step steps[] = {
        {"first call", {one}, 9191, 10, true, 1},
        {"same sockets", {one}, 9191, 10, true, 1},
        {"another port", {one}, 9192, 10, true, 2},
        {"back: the other port's approval replaced it", {one}, 9191, 10, true, 3},
        {"no service", {one}, 9191, 0, false, 3},
        {"nothing listens", {Sockets{std::vector<std::uint64_t>{}}}, 9191, 10, false, 3},
        {"listening again on the same socket: the approval was dropped", {one}, 9191, 10, true, 4},
        {"table unreadable", {std::nullopt}, 9191, 10, true, 5},
        {"still unreadable: nothing kept", {std::nullopt}, 9191, 10, true, 6},
        {"a listener came during the walk", {one, Sockets{{7, 8}}}, 9191, 10, true, 7},
        {"so it is walked again", {Sockets{{7, 8}}}, 9191, 10, true, 8},
        {"and then kept", {Sockets{{7, 8}}}, 9191, 10, true, 8},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        script(step.readings);
        EXPECT_EQ(owners.allows(step.port, step.servicePid), step.allowed);
        EXPECT_EQ(walks, step.walks);
    }
    // The call before this needed no walk; after forget() the same port and service need one
    // again, the ninth.
    owners.forget();
    EXPECT_TRUE(owners.allows(9191, 10));
    EXPECT_EQ(walks, 9);
}

// A plain listening loopback socket on `port` (0: the system's pick).
class Listener {
public:
    explicit Listener(std::uint16_t port = 0) {
#ifdef _WIN32
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        // Lets a port be bound again right after its last socket was closed, which the tests do on
        // purpose.
        const int yes = 1;
        ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes),
                     sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        // A failure is only remembered here, so a test has to check listening() before it relies
        // on the port.
        m_listening = ::bind(m_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                      ::listen(m_socket, 1) == 0;
        socklen_t len = sizeof addr;
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    ~Listener() {
        close();
    }
    // A copy would close the same socket a second time.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // May be called more than once: the handle is reset after closing, so the destructor does
    // nothing after a close by hand.
    void close() {
#ifdef _WIN32
        if (m_socket != INVALID_SOCKET)
            closesocket(m_socket);
        m_socket = INVALID_SOCKET;
#else
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
#endif
    }
    bool listening() const {
        return m_listening;
    }
    std::uint16_t port() const {
        return m_port;
    }

private:
#ifdef _WIN32
    SOCKET m_socket = INVALID_SOCKET;
#else
    int m_socket = -1;
#endif
    bool m_listening = false;
    std::uint16_t m_port = 0;
};

// The socket table as the system reads it: the same listener reads the same, a closed one is
// gone. On POSIX a listener opened again on the same port is a new socket (a restarted
// engine); Windows names the owning process, the same one here.
TEST(ClashClient, TheListenerIdentityFollowsTheSocket) {
    Listener first;
    ASSERT_TRUE(first.listening());
    const std::uint16_t port = first.port();
    const auto seen = platform::listenerIdentity(port);
    ASSERT_TRUE(seen.has_value());
    EXPECT_FALSE(seen->empty());
    EXPECT_EQ(platform::listenerIdentity(port), seen);
    first.close();
    // An empty list, which differs from no value: the table was read and holds no listener on this
    // port.
    EXPECT_EQ(platform::listenerIdentity(port), std::vector<std::uint64_t>{});
#ifndef _WIN32
    Listener second(port);
    ASSERT_TRUE(second.listening());
    const auto again = platform::listenerIdentity(port);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->size(), 1u);
    // Same port, same process, but another socket. This difference is what makes the owner check
    // walk again after a restart.
    EXPECT_NE(again, seen);

    // Through the real walk: once for this socket, and once more for the next.
    int walks = 0;
    auto system = ListenerOwnerCheck::systemPlatform();
    // The real functions, with a counter around the walk.
    ListenerOwnerCheck owners(ListenerOwnerCheck::Platform{
        .identify = system.identify,
        .ownedBelow =
            [&](std::uint16_t p, std::uint32_t servicePid) {
                ++walks;
                return system.ownedBelow(p, servicePid);
            },
    });
    // This process owns the listener, so its parent is a process the listener really is below.
    const auto parent = static_cast<std::uint32_t>(::getppid());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(owners.allows(port, parent));
    EXPECT_EQ(walks, 1);
    second.close();
    // A new socket on the same port ends the kept approval: the first call below walks, the second
    // does not, which makes 2 in all.
    Listener third(port);
    ASSERT_TRUE(third.listening());
    EXPECT_TRUE(owners.allows(port, parent));
    EXPECT_TRUE(owners.allows(port, parent));
    EXPECT_EQ(walks, 2);
    EXPECT_FALSE(owners.allows(port, static_cast<std::uint32_t>(::getpid()))); // not below itself
    // Frees the port for the IPv6 sockets; the one on the any address also needs it for IPv4.
    third.close();

    // A dual-stack listener on the IPv6 any address takes 127.0.0.1 too; one on the IPv6
    // loopback address does not.
    for (const bool any : {true, false}) {
        const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
        ASSERT_GE(v6, 0);
        // Zero switches IPV6_V6ONLY off, so the result does not hang on the system's default.
        const int no = 0;
        ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = any ? in6addr_any : in6addr_loopback;
        addr.sin6_port = htons(port);
        const bool listening = ::bind(v6, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                               ::listen(v6, 1) == 0;
        if (listening) {
            EXPECT_EQ(platform::listenerIdentity(port)->size(), any ? 1u : 0u) << any;
        }
        ::close(v6);
        // GTEST_SKIP leaves the test at once, which is why the socket is closed before it.
        if (!listening)
            GTEST_SKIP() << "no IPv6 here";
    }
#endif
}

#ifdef _WIN32
// Whether the TCP table names no owner for the listener on `port`.
bool ownersUnknown(std::uint16_t port) {
    DWORD size = 0;
    // A call without a buffer, to learn how many bytes the table needs.
    GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    std::vector<unsigned char> buffer(size);
    // A table that cannot be read counts as naming no owner, and so does a port that is not
    // listed.
    if (GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER,
                            0) != NO_ERROR)
        return true;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    // The table holds the port in network byte order in the low 16 bits, so it is narrowed and
    // swapped before comparing. The first row for the port decides, and pid 0 there means no owner
    // is named.
    for (DWORD i = 0; i < table->dwNumEntries; ++i)
        if (ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port)
            return table->table[i].dwOwningPid == 0;
    return true;
}

// This process listens: it is not below itself, nor below a process that is no ancestor. (The
// engine below the real service passes: the Wine tunnel test reads its counters.)
TEST(ClashClient, ListenerOwnershipRefusesWhatIsNotBelowTheService) {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    if (ownersUnknown(server.port())) {
        // Needed even though the test is about to be skipped: the server thread waits for one
        // connection, and its destructor would not return without it.
        EXPECT_EQ(platform::loopbackGet(server.port(), "/x", "", shortTimeouts()), "{}");
        GTEST_SKIP() << "this system reports no owners of listening sockets (Wine)";
    }
    EXPECT_FALSE(platform::listenerIsDescendantOf(server.port(), GetCurrentProcessId()));
    EXPECT_FALSE(platform::listenerIsDescendantOf(server.port(), 4));
    // Pid 0 stands for no service and must be refused, whatever owns the socket.
    EXPECT_FALSE(platform::listenerIsDescendantOf(server.port(), 0));
    EXPECT_EQ(platform::loopbackGet(server.port(), "/x", "", shortTimeouts()), "{}");
}
#else
// This process listens; its parent is an ancestor, an unrelated process is not.
TEST(ClashClient, ListenerOwnershipFollowsTheParentChain) {
    // The ownership checks look only at the listening socket and do not connect, so the server
    // goes on waiting through all of them.
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_TRUE(
        platform::listenerIsDescendantOf(server.port(), static_cast<std::uint32_t>(::getppid())));
    // A child of this process, so not an ancestor of it. It stays alive during the check so that
    // its pid is valid.
    const pid_t unrelated = ::fork();
    // pause() waits for a signal. _exit skips the exit handlers and destructors, which the child
    // has as copies and must not run.
    if (unrelated == 0) {
        ::pause();
        ::_exit(0);
    }
    // An EXPECT and not an ASSERT: after a failure the test still goes on to kill the child and
    // collect it.
    EXPECT_FALSE(
        platform::listenerIsDescendantOf(server.port(), static_cast<std::uint32_t>(unrelated)));
    ::kill(unrelated, SIGKILL);
    ::waitpid(unrelated, nullptr, 0);
    EXPECT_FALSE(platform::listenerIsDescendantOf(server.port(), 0));
    // Let the one-shot server finish.
    EXPECT_EQ(platform::loopbackGet(server.port(), "/x", "", shortTimeouts()), "{}");

    // Nothing listens on a freed port.
    std::uint16_t freed = 0;
    {
        // The request below goes unanswered, but its connection lets accept return, so the
        // destructor can join the thread.
        OneShotServer gone("", false);
        freed = gone.port();
        (void)platform::loopbackGet(freed, "/x", "", shortTimeouts());
    }
    // The parent was accepted above while the server was listening, so this refusal comes from the
    // port having no listener.
    EXPECT_FALSE(platform::listenerIsDescendantOf(freed, static_cast<std::uint32_t>(::getppid())));
}
#endif

} // namespace
