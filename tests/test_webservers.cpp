// Tests: the velka executable, unmodified, against real nginx and Apache on
// port 80 of the test's private network, each with a configuration of its
// own and keep-alive on, as a service behind either could answer: a counted
// result with and without a final line feed, and a 404 page. The TLS build
// meets the same servers on port 443 over TLS, with the update host's
// certificate from the tests' own authority, which stands alone in
// /etc/ssl/certs in the test's own mount namespace.
#include "agent_run.h"
#include "files.h"
#include "log_reader.h"
#include "namespaces.h"
#include "process.h"
#include "records.h"
#include "velka_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>


namespace {

const char NGINX_EXE[] = "/usr/sbin/nginx";
const char APACHE_EXE[] = "/usr/sbin/apache2";
const char APACHE_MODULES[] = "/usr/lib/apache2/modules";

#if VELKA_TLS
// The port that the TLS build takes from the services database.
const int SERVER_PORT = 443;
// The only authorities the agent trusts.
const char TRUSTED_DIR[] = "/etc/ssl/certs";
#else
const int SERVER_PORT = 80;
#endif

// With PERIOD 0 one counted reply ends the run; the bound is the users'.
const int RUN_BOUND_MS = 2500;
// Far below the ten-minute retry and the 30-second watchdog.
const int RECORD_BOUND_MS = 10000;
const int READY_BOUND_MS = 10000;
const int STOP_BOUND_MS = 5000;

const std::string UPDATED = updated_record("alpha.velka.example");

// The servers' workers share the group of their master, so that all of them
// can be ended at once; the agent gets a group of its own the same way.
const Launch own_group = [] {
    Launch l;
    l.own_group = true;
    return l;
}();

// Asks the whole group to end, and kills what is left after the bound. The
// leader is reaped last: until then its group's number cannot be reused.
void stop_group(Child *c)
{
    if (c->pid <= 0 || c->ended)
        return;
    kill(-c->pid, SIGTERM);
    wait_until(
        [c] {
            siginfo_t info = {};
            return waitid(P_PID, static_cast<id_t>(c->pid), &info,
                          WEXITED | WNOHANG | WNOWAIT) != 0 ||
                   info.si_pid == c->pid;
        },
        STOP_BOUND_MS);
    kill(-c->pid, SIGKILL); // what outlived the bound, and workers that outlived their master
    waitpid(c->pid, &c->status, 0);
    c->ended = true;
}

bool port_accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

enum class Server { Nginx, Apache };
enum class Body { WithLineFeed, WithoutLineFeed, NotFound };

struct Case {
    const char *name;
    Server server;
    Body body;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The server's configuration in dir, serving /dns from dir/www; returns its
// command line.
std::vector<std::string> configure(Server server, Body body, const std::string &dir)
{
    std::string www = dir + "/www";
    mkdir(www.c_str(), 0755);
    std::string result = "alpha.velka.example:1";
#if VELKA_TLS
    const std::string certs = TEST_CERTS_DIR;
    const std::string nginx_listen = "listen 127.0.0.1:443 ssl;\n"
                                     "        ssl_certificate " + certs + "/server.pem;\n"
                                     "        ssl_certificate_key " + certs + "/server.key;";
    const std::string apache_listen = "Listen 127.0.0.1:443\n"
                                      "LoadModule ssl_module " + std::string(APACHE_MODULES) +
                                      "/mod_ssl.so\n"
                                      "SSLEngine on\n"
                                      "SSLCertificateFile " + certs + "/server.pem\n"
                                      "SSLCertificateKeyFile " + certs + "/server.key\n";
#else
    const std::string nginx_listen = "listen 127.0.0.1:80;";
    const std::string apache_listen = "Listen 127.0.0.1:80\n";
#endif
    if (server == Server::Nginx) {
        std::string location;
        if (body != Body::NotFound)
            location = "location = /dns { return 200 \"" + result +
                       (body == Body::WithLineFeed ? "\\n" : "") + "\"; }";
        write_file(dir + "/nginx.conf",
                   "daemon off;\n"
                   "user www-data;\n"
                   "pid " + dir + "/nginx.pid;\n"
                   "error_log " + dir + "/error.log;\n"
                   "events { }\n"
                   "http {\n"
                   "    access_log off;\n"
                   "    client_body_temp_path " + dir + "/body;\n"
                   "    proxy_temp_path " + dir + "/proxy;\n"
                   "    fastcgi_temp_path " + dir + "/fastcgi;\n"
                   "    uwsgi_temp_path " + dir + "/uwsgi;\n"
                   "    scgi_temp_path " + dir + "/scgi;\n"
                   "    default_type text/plain;\n"
                   "    keepalive_timeout 65;\n"
                   "    server {\n"
                   "        " + nginx_listen + "\n"
                   "        root " + www + ";\n"
                   "        " + location + "\n"
                   "    }\n"
                   "}\n");
        return {NGINX_EXE, "-p", dir, "-c", dir + "/nginx.conf"};
    }
    std::string mods = APACHE_MODULES;
    write_file(dir + "/httpd.conf",
               "ServerRoot " + dir + "\n"
               "ServerName update.velka.example\n"
               + apache_listen +
               "PidFile " + dir + "/httpd.pid\n"
               "DefaultRuntimeDir " + dir + "\n"
               "Mutex file:" + dir + " default\n"
               "ErrorLog " + dir + "/error.log\n"
               "User www-data\n"
               "Group www-data\n"
               "LoadModule mpm_event_module " + mods + "/mod_mpm_event.so\n"
               "LoadModule authz_core_module " + mods + "/mod_authz_core.so\n"
               "KeepAlive On\n"
               "DocumentRoot " + www + "\n"
               "<Directory " + www + ">\n"
               "  Require all granted\n"
               "</Directory>\n");
    if (body != Body::NotFound) {
        // The request's path is the file's name.
        write_file(www + "/dns", result + (body == Body::WithLineFeed ? "\n" : ""));
        chmod((www + "/dns").c_str(), 0644);
    }
    return {APACHE_EXE, "-f", dir + "/httpd.conf", "-DFOREGROUND"};
}

std::vector<std::string> errors_of(const std::vector<std::string> &records)
{
    std::vector<std::string> errors;
    for (const std::string &r : records)
        if (r.rfind("***", 0) == 0)
            errors.push_back(r);
    return errors;
}

class WebServer : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override
    {
        const char *exe = GetParam().server == Server::Nginx ? NGINX_EXE : APACHE_EXE;
        if (access(exe, X_OK) != 0)
            GTEST_SKIP() << exe << " is not installed";
        ASSERT_TRUE(only_loopback()) << "not in a private network namespace";
        server_dir = make_temp_dir();
        ASSERT_FALSE(server_dir.empty());
        ASSERT_TRUE(run.made());
        // The server's workers run as www-data and read its files.
        ASSERT_EQ(chmod(server_dir.c_str(), 0755), 0);
#if VELKA_TLS
        ASSERT_TRUE(own_mount_namespace()) << "not in a private mount namespace";
        ASSERT_EQ(mount(TEST_CERTS_DIR "/trusted", TRUSTED_DIR, nullptr, MS_BIND, nullptr), 0)
            << TRUSTED_DIR << ": " << std::strerror(errno);
        trusted_mounted = true;
#endif

        std::vector<std::string> argv = configure(GetParam().server, GetParam().body, server_dir);
        server = spawn(argv, server_dir, server_dir + "/server.out", "", own_group);
        ASSERT_GT(server.pid, 0);
        bool ready = wait_until(
            [this] {
                return port_accepts(SERVER_PORT) || (reap(&server, 0) && server.ended);
            },
            READY_BOUND_MS);
        ASSERT_TRUE(ready && !server.ended)
            << argv[0] << " did not start:\n" << server_output();
    }

    void TearDown() override
    {
        end(&run.agent());
        stop_group(&server);
#if VELKA_TLS
        if (trusted_mounted)
            umount2(TRUSTED_DIR, MNT_DETACH);
#endif
        std::error_code ec;
        if (!server_dir.empty())
            std::filesystem::remove_all(server_dir, ec);
    }

    void start_agent()
    {
        run.ini("USERNAME: alice\nPASSWORD: s3cret\nHOSTNAME: alpha.velka.example\n"
                "PERIOD: 0\n"
#if VELKA_TLS
                // The session's record stands at level 1.
                "VERBOSE: 1\n"
#endif
        );
        ASSERT_TRUE(run.start(own_group));
    }

    std::string server_output() const
    {
        return read_file(server_dir + "/server.out") + read_file(server_dir + "/error.log");
    }
    std::string what_happened() const
    {
        return "VELKA.LOG:\n" + run.log() + "server:\n" + server_output();
    }

    std::string server_dir;
    Child server;
    AgentRun run;
    bool trusted_mounted = false;
};

// A counted result; the server keeps the connection open.
class CountedReply : public WebServer {};

TEST_P(CountedReply, EndsTheRunAtOnce)
{
    start_agent();

    // The count alone must end the reply, line feed or not.
    ASSERT_TRUE(reap(&run.agent(), RUN_BOUND_MS))
        << "velka still running after " << RUN_BOUND_MS << " ms\n" << what_happened();
    EXPECT_EQ(run.exit_code(), 0);
    std::vector<std::string> records = records_of(run.log());
    EXPECT_EQ(errors_of(records), std::vector<std::string>{}) << what_happened();
    EXPECT_TRUE(has_record(records, UPDATED)) << what_happened();
    EXPECT_TRUE(has_record(records, NORMAL_END)) << what_happened();
#if VELKA_TLS
    EXPECT_TRUE(has_record(records, "Connected to \"" + std::string(UPDATE_HOST) + "\" port 443."))
        << what_happened();
    // The server's own choice of version and cipher, at least TLS 1.2.
    bool secured = false;
    for (const std::string &r : records)
        secured = secured || r.rfind("Session secured with TLSv1.2, cipher ", 0) == 0 ||
                  r.rfind("Session secured with TLSv1.3, cipher ", 0) == 0;
    EXPECT_TRUE(secured) << what_happened();
#endif
}

INSTANTIATE_TEST_SUITE_P(Servers, CountedReply,
                         testing::Values(Case{"nginx_with_line_feed", Server::Nginx,
                                              Body::WithLineFeed},
                                         Case{"nginx_without_line_feed", Server::Nginx,
                                              Body::WithoutLineFeed},
                                         Case{"apache_with_line_feed", Server::Apache,
                                              Body::WithLineFeed},
                                         Case{"apache_without_line_feed", Server::Apache,
                                              Body::WithoutLineFeed}),
                         [](const testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

// The server's own 404 page.
class NotFoundReply : public WebServer {};

TEST_P(NotFoundReply, AnsweredAndRetried)
{
    start_agent();

    const std::string answered = "*** ERROR - Update server answered \"HTTP/1.1 404 Not Found\".";
    // Recorded, then asleep until the retry: it ticks and does not end.
    bool asleep = wait_until(
        [&] {
            return (has_record(records_of(run.log()), answered) &&
                    ticks_after(run.console(), answered) >= 2) ||
                   (reap(&run.agent(), 0) && run.agent().ended);
        },
        RECORD_BOUND_MS);
    ASSERT_TRUE(asleep) << what_happened();
    ASSERT_FALSE(run.agent().ended) << "velka ended (status " << run.agent().status << ")\n"
                              << what_happened();
    std::vector<std::string> records = records_of(run.log());
    // The page gives no result, no advice and no stop.
    EXPECT_EQ(errors_of(records), std::vector<std::string>{answered}) << what_happened();
    EXPECT_FALSE(has_record(records, NORMAL_END));

    ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
    ASSERT_TRUE(reap(&run.agent(), STOP_BOUND_MS)) << "velka did not stop on SIGTERM";
    EXPECT_EQ(run.exit_code(), 8);
}

INSTANTIATE_TEST_SUITE_P(Servers, NotFoundReply,
                         testing::Values(Case{"nginx", Server::Nginx, Body::NotFound},
                                         Case{"apache", Server::Apache, Body::NotFound}),
                         [](const testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
