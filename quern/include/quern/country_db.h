/* Reader of the polygon zone database ("PLB" files) that maps a position to
 * a country (or time-zone) record. The file is mapped read-only; every
 * offset, count and length read from it is checked before use. */
#ifndef QUERN_COUNTRY_DB_H
#define QUERN_COUNTRY_DB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZoneDetectOpaque ZoneDetectOpaque;

typedef enum {
    ZD_LOOKUP_IGNORE = -3,
    ZD_LOOKUP_END = -2,
    ZD_LOOKUP_PARSE_ERROR = -1,
    ZD_LOOKUP_NOT_IN_ZONE = 0,
    ZD_LOOKUP_IN_ZONE = 1,
    ZD_LOOKUP_IN_EXCLUDED_ZONE = 2,
    ZD_LOOKUP_ON_BORDER_VERTEX = 3,
    ZD_LOOKUP_ON_BORDER_SEGMENT = 4
} ZDLookupResult;

typedef enum {
    ZD_OK = 0,
    ZD_E_DB_OPEN = 1,
    ZD_E_DB_SEEK = 2,
    ZD_E_DB_MMAP = 3,
    ZD_E_DB_MUNMAP = 4,
    ZD_E_DB_CLOSE = 5,
    ZD_E_PARSE_HEADER = 6
} ZDInternalError;

typedef struct {
    int32_t lookupResult;
    uint32_t polygonId;
    uint32_t metaId;
    uint8_t fieldCount;
    char **fieldNames; /* the database's names, not owned */
    char **data;       /* owned values, fieldCount of them */
} LookupResultRecord;

typedef void (*ZDErrorHandler)(int errZD, int errNative);

ZoneDetectOpaque *ZDOpenDatabase(const char *path);
/* The same over a descriptor opened for reading, which the database owns from here (closed also
 * when the opening fails). */
ZoneDetectOpaque *ZDOpenDatabaseFd(int fd);
ZoneDetectOpaque *ZDOpenDatabaseFromMemory(void *buffer, size_t length);
void ZDCloseDatabase(ZoneDetectOpaque *library);

LookupResultRecord *ZDLookup(const ZoneDetectOpaque *library, float lat, float lon, float *safezone);
void ZDFreeResults(LookupResultRecord *results);

float *ZDPolygonToList(const ZoneDetectOpaque *library, uint32_t polygonId, size_t *length);

const char *ZDGetNotice(const ZoneDetectOpaque *library);
char ZDGetTableType(const ZoneDetectOpaque *library);
const char *ZDLookupResultToString(int result);
const char *ZDGetErrorString(int errZD);
int ZDSetErrorHandler(ZDErrorHandler handler);

/* Owned text (release with free) or NULL: the country's three-letter code
 * for a country table, prefix and identifier for a time-zone table. */
char *ZDHelperSimpleLookupString(const ZoneDetectOpaque *library, float lat, float lon);

#ifdef __cplusplus
}
#endif

#endif
