/*
 * Formats printf-style messages and hands them to a hook or, when none is set, writes them to
 * stderr with the UTC time. A message first has to pass the global level and then the switch of
 * its module, looked up in the table that qv2x_init_log copied in. Table, level, name and hook are
 * static state shared by all calls.
 */
#include "qv2x_log.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MAX_MODULES 64

static struct qv2x_log_module modules[MAX_MODULES];
static unsigned module_count;
static char ident[32] = "qv2x";
static int log_level = 3;
static qv2x_log_hook hook;
static void *hook_user;

int qv2x_init_log(const struct qv2x_log_module *table, unsigned count, const char *name)
{
    if ((!table && count) || count > MAX_MODULES)
        return -1;
    if (count)
        memcpy(modules, table, count * sizeof *table);
    /* Ends each copied name within its field, as it is later printed with %s. */
    for (unsigned i = 0; i < count; i++)
        modules[i].name[QV2X_LOG_NAME_LEN - 1] = '\0';
    module_count = count;
    snprintf(ident, sizeof ident, "%s", name ? name : "qv2x");
    return 0;
}

void qv2x_setloglevel(int level)
{
    /* Clamps to 0..7: -2 becomes 0 and 9 becomes 7. */
    log_level = level < 0 ? 0 : level > 7 ? 7 : level;
}

int qv2x_getloglevel(void)
{
    return log_level;
}

void qv2x_log_set_hook(qv2x_log_hook h, void *user)
{
    hook = h;
    hook_user = user;
}

static const struct qv2x_log_module *find_module(int id)
{
    for (unsigned i = 0; i < module_count; i++)
        if ((int)modules[i].id == id)
            return &modules[i];
    return NULL;
}

void qv2x_logmsg(int module, int level, const char *fmt, ...)
{
    if (level > log_level || !fmt)
        return;
    const struct qv2x_log_module *m = find_module(module);
    /* Only a known module can be switched off; an unknown id passes and prints as "?". */
    if (m && !m->settings[2])
        return;

    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    /* Cuts messages to 2047 characters. */
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);

    if (hook) {
        hook(module, level, text, hook_user);
        return;
    }
    struct timespec ts;
    struct tm tm;
    clock_gettime(CLOCK_REALTIME, &ts);
    gmtime_r(&ts.tv_sec, &tm);
    /* Adds a newline only where the message lacks one. */
    size_t n = strlen(text);
    fprintf(stderr, "%02d:%02d:%02d.%03ld %s[%d] %s: %s%s", tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000,
            ident, level, m ? m->name : "?", text, (n && text[n - 1] == '\n') ? "" : "\n");
}

void qv2x_deinit_log(void)
{
    fflush(stderr);
    /* Every id is unknown from here on; level and hook stay. */
    module_count = 0;
}
