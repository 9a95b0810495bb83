/* floor: the agent's job done in plain C on the C library alone, as small as
 * it goes, for the benchmark's floor. It reads USERNAME, PASSWORD, HOSTNAME
 * and PERIOD from VELKA.INI, writes stamped records to VELKA.LOG and
 * standard output, sends the same update request over HTTP/1.0 to HOST on
 * the web port, reads the reply until the server closes, and records the
 * result line of the host. With a PERIOD of 1 or more it then sleeps as the
 * agent does between updates, beside a thread that wakes once a second.
 *
 *   floor HOST
 *
 * No watchdog, no masking, no checks: what it costs is the least that the
 * job costs.
 */
#include <netdb.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static FILE *log_file;

static void record(const char *text)
{
    char stamp[32];
    time_t now = time(NULL);
    strftime(stamp, sizeof stamp, "%a %b %e %H:%M:%S %Y", localtime(&now));
    fprintf(log_file, "%s %s\n", stamp, text);
    fflush(log_file);
    printf("%s %.53s\n", stamp, text);
    fflush(stdout);
}

/* Appends value to out percent-encoded, as the agent sends it. */
static void encode(char *out, size_t size, const char *value)
{
    size_t n = strlen(out);
    for (; *value != '\0' && n + 4 < size; value++) {
        unsigned char c = (unsigned char)*value;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            strchr("-._~", c) != NULL)
            out[n++] = (char)c;
        else
            n += (size_t)snprintf(out + n, size - n, "%%%02X", c);
    }
    out[n] = '\0';
}

static void *ticker(void *arg)
{
    (void)arg;
    for (;;) {
        sleep(1);
        fputs("Tick\n", stdout);
        fflush(stdout);
    }
    return NULL;
}

int main(int argc, char **argv)
{
    char user[256] = "", pass[256] = "", host[256] = "", line[2048], text[512];
    int period = 6;
    if (argc < 2)
        return 2;
    log_file = fopen("VELKA.LOG", "a");
    if (log_file == NULL)
        return 8;
    record("Corvane Dynamic DNS Agent, version 1.2");
    FILE *ini = fopen("VELKA.INI", "r");
    if (ini == NULL)
        return 8;
    while (fgets(line, sizeof line, ini) != NULL) {
        sscanf(line, "USERNAME: %255[^\n]", user);
        sscanf(line, "PASSWORD: %255[^\n]", pass);
        sscanf(line, "HOSTNAME: %255[^\n]", host);
        sscanf(line, "PERIOD: %d", &period);
    }
    fclose(ini);

    struct addrinfo hints = {0}, *ai;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(argv[1], "http", &hints, &ai) != 0)
        return 8;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || connect(s, ai->ai_addr, ai->ai_addrlen) != 0)
        return 8;
    freeaddrinfo(ai);

    char target[1024] = "/dns?username=";
    encode(target, sizeof target, user);
    strcat(target, "&password=");
    encode(target, sizeof target, pass);
    strcat(target, "&hostname=");
    encode(target, sizeof target, host);
    char request[2048];
    int n = snprintf(request, sizeof request,
                     "GET %s HTTP/1.0\r\nHost: %s\r\n"
                     "User-Agent: Corvane VELKA/1.0 support@tessaly.example\r\n"
                     "Accept: */*\r\nAccept-Language: en-us,en;q=0.5\r\n"
                     "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\n"
                     "Connection: keep-alive\r\n\r\n",
                     target, argv[1]);
    if (send(s, request, (size_t)n, 0) != n)
        return 8;

    static char reply[65536];
    size_t got = 0;
    ssize_t k;
    while (got < sizeof reply - 1 && (k = recv(s, reply + got, sizeof reply - 1 - got, 0)) > 0)
        got += (size_t)k;
    reply[got] = '\0';
    close(s);
    const char *body = strstr(reply, "\r\n\r\n");
    const char *at = body != NULL ? strstr(body, host) : NULL;
    if (at != NULL && at[strlen(host)] == ':' && atoi(at + strlen(host) + 1) == 1) {
        snprintf(text, sizeof text, "IP address for host \"%s\" updated.", host);
        record(text);
    } else {
        record("*** ERROR - No result from the update server.");
    }

    if (period < 1) {
        record("Normal Program Termination");
        return 0;
    }
    pthread_t t;
    pthread_create(&t, NULL, ticker, NULL);
    for (;;)
        sleep((unsigned)period * 3600u);
}
