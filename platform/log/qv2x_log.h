/* Facility logging: printf-style messages per module with syslog-like levels
 * (0 emergency .. 7 debug). A message is written when its level is at most the
 * current level and its module is enabled. Output goes to stderr, or to a hook. */
#ifndef QV2X_LOG_H
#define QV2X_LOG_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV2X_LOG_NAME_LEN 48

/* One module row (56 bytes). settings[2] != 0 enables the module; the other
 * setting bytes are reserved. */
struct qv2x_log_module {
    uint32_t id;
    char name[QV2X_LOG_NAME_LEN];
    uint8_t settings[4];
};

/* Registers count module rows (copied) and the program name. 0 or -1. */
int qv2x_init_log(const struct qv2x_log_module *modules, unsigned count, const char *ident);
void qv2x_setloglevel(int level);
int qv2x_getloglevel(void);
void qv2x_logmsg(int module, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void qv2x_deinit_log(void);

/* Every message that passes the level and module filter goes to the hook instead
 * of stderr (text as formatted, trailing newline included). NULL restores stderr. */
typedef void (*qv2x_log_hook)(int module, int level, const char *text, void *user);
void qv2x_log_set_hook(qv2x_log_hook hook, void *user);

#ifdef __cplusplus
}
#endif

#endif
