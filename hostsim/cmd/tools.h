/* The host's commands, one function each, run by the multi-call program hostsim-cmd. */
#ifndef HOSTSIM_CMD_TOOLS_H
#define HOSTSIM_CMD_TOOLS_H

int iniquery_main(int argc, char** argv);
int svcsh_main(int argc, char** argv);
int ps_main(int argc, char** argv);
int aegix_main(int argc, char** argv);
int pktwall_main(int argc, char** argv);
int initscript_main(int argc, char** argv); /* network.sh, thttpd.sh, stunnel.sh, Webvane.sh */

#endif
