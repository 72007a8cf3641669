/* Aegix, the host's security daemon: it waits for SIGHUP, on which it reloads the IP-security
 * rules and records the reload in the journal and in /var/run/Aegix.reloads (a counter).
 * Started, it detaches and returns once it handles signals; /var/run/Aegix.pid holds its process
 * number. SIGTERM ends it. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "hostsim/hs.h"
#include "tools.h"

static volatile sig_atomic_t reloads_pending, stopping;

static void on_signal(int sig) {
  if (sig == SIGHUP)
    reloads_pending++;
  else
    stopping = 1;
}

static int count_rules(void) {
  FILE* fp = fopen("/etc/config/ipsec.conf", "re");
  int n = 0;
  char line[512];
  while (fp && fgets(line, sizeof line, fp))
    if (line[0] != '#' && line[0] != '\n') n++;
  if (fp) fclose(fp);
  return n;
}

/* Like the host's daemons it detaches: the starting process returns once the daemon handles
 * signals, so whoever starts it may signal it at once. */
static int detach(void) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid > 0) {
    close(ready[1]);
    char byte;
    ssize_t n = read(ready[0], &byte, 1);
    _exit(n == 1 ? 0 : 1);
  }
  close(ready[0]);
  setsid();
  return ready[1];
}

int aegix_main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  int ready = detach();
  if (ready < 0) {
    perror("Aegix");
    return 1;
  }
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGHUP);
  sigaddset(&block, SIGTERM);
  sigprocmask(SIG_BLOCK, &block, &old);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGHUP, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
  FILE* fp = fopen("/var/run/Aegix.pid", "we");
  if (fp) {
    fprintf(fp, "%d\n", (int)getpid());
    fclose(fp);
  }
  ssize_t w = write(ready, "1", 1);
  (void)w;
  close(ready);
  long total = 0;
  while (!stopping) {
    sigsuspend(&old);
    while (reloads_pending > 0) {
      reloads_pending--;
      char rules[16];
      snprintf(rules, sizeof rules, "%d", count_rules());
      const char* args[] = {"reload", rules};
      hs_journal("Aegix", 2, args);
      FILE* c = fopen("/var/run/Aegix.reloads", "we");
      if (c) {
        fprintf(c, "%ld\n", ++total);
        fclose(c);
      }
    }
  }
  unlink("/var/run/Aegix.pid");
  return 0;
}
