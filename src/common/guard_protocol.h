/* How the program starts the process guard and what the guard tells it back.
 *
 *   kestrelway-ai-guard [--cwd DIR] -- PROGRAM ARGV0 ARGS...
 *
 * The guard's standard streams are the child's; its environment is the
 * child's. Descriptor 3 is the read end of the program's lifeline (end of file
 * once the program has gone), descriptor 4 the write end of the report pipe:
 * one report for the child's pid, or one for the errno of a step that failed
 * before the child's program ran; end of file once it runs. */
#ifndef KW_GUARD_PROTOCOL_H
#define KW_GUARD_PROTOCOL_H

#define KW_GUARD_LIFELINE_FD 3
#define KW_GUARD_REPORT_FD 4
/* The exit status of a guard whose child could not be started. */
#define KW_GUARD_SETUP_FAILED 127

enum kw_guard_report_kind { KW_GUARD_CHILD_PID = 0, KW_GUARD_FAILURE = 1 };

struct kw_guard_report {
  int kind;
  int value;
};

#endif
