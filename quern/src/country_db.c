/*
 * Finds the zones of a compact polygon database that contain a given latitude and longitude, and
 * returns their text fields. Opening maps a file or borrows a buffer, checks the header and
 * records where the box, metadata and polygon sections start; lookups then only read that state. A
 * lookup scans the boxes, walks each candidate polygon vertex by vertex, merges the hits that
 * share a metadata entry and finally loads their strings. Results point into the handle for their
 * field names, so the handle must stay open while they are in use. Coordinates are fixed-point
 * integers scaled by the file's precision.
 */
#include "quern/country_db.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

/* 48 MiB (48 * 1048576). Checked for files before they are mapped; a caller's memory buffer is not
   held to it. */
#define ZD_MAX_FILE_SIZE 50331648u
/* Applies to strings reached through a reference; the length of an inline string is at most 255,
   because larger numbers mark a reference. */
#define ZD_MAX_REF_STRING 256u
#define ZD_MAX_HELPER_TEXT 512u
#define ZD_LIST_START_FLOATS 200u
/* The list capacity doubles from 200 while the doubled value stays within this bound, so the last
   size reached is 819200 (200 * 4096), room for 409600 vertices. A longer polygon gives no list. */
#define ZD_LIST_MAX_FLOATS 1048575u
/* Bounds the work a hostile file can cause through borrowed runs. */
#define ZD_MAX_POLYGON_POINTS (1u << 24)

struct ZoneDetectOpaque {
    int fd;
    size_t length;
    /* Nonzero when data belongs to the caller; closing then neither unmaps nor frees it, and fd is
       -1. */
    int fromMemory;
    const uint8_t *data;
    char tableType;
    uint8_t version;
    uint8_t precision;
    uint8_t fieldCount;
    char *notice;
    char **fieldNames;
    /* Offsets from the start of data: boxes, metadata and polygons follow each other without gaps.
       Once the header is accepted, bboxOffset <= metadataOffset <= dataOffset <= length holds, and
       later subtractions rely on it. */
    size_t bboxOffset;
    size_t metadataOffset;
    size_t dataOffset;
};

/* Process lifetime: a callback of code, not set per station. */
static _Atomic(ZDErrorHandler) zdErrorHandler;

static void zdError(int errZD, int errNative)
{
    /* Loaded once into a local, so a handler cleared by another thread between the test and the
       call cannot turn the call into one through NULL. */
    ZDErrorHandler handler = atomic_load(&zdErrorHandler);
    if (handler) {
        handler(errZD, errNative);
    }
}

/* Unsigned little-endian base-128 number that must end before limit. */
static bool readVarint(const uint8_t *data, size_t limit, size_t *index, uint64_t *out)
{
    /* The low seven bits of each byte are data and the top bit says that more follow: AC 02 gives
       0x2C + (2 << 7) = 300. On failure neither index nor out is written. */
    uint64_t value = 0;
    unsigned shift = 0;
    size_t i = *index;
    for (;;) {
        if (i >= limit) {
            return false;
        }
        uint8_t byte = data[i++];
        uint64_t part = byte & 0x7fu;
        /* The tenth byte lands at shift 63, where a single bit is left, so it may only add 0 or 1;
           an eleventh byte is refused whatever it holds. */
        if (shift > 63 || (shift == 63 && part > 1)) {
            return false; /* wider than 64 bits */
        }
        value |= part << shift;
        if (!(byte & 0x80u)) {
            break;
        }
        shift += 7;
    }
    *index = i;
    *out = value;
    return true;
}

/* Undoes a sign-in-the-lowest-bit encoding: 4 gives 2, 5 gives -2, and both 0 and 1 give 0. The
   shift leaves 63 bits, so the negation cannot overflow. */
static int64_t toSigned(uint64_t value)
{
    int64_t magnitude = (int64_t)(value >> 1);
    return (value & 1u) ? -magnitude : magnitude;
}

/* Returns a malloc'd copy that the caller frees, or NULL on malformed data or lack of memory. A
   number up to 255 is the length of text that follows directly; a larger one points to a length
   and text stored at metadataOffset + (number - 256). While the header is being read
   metadataOffset is still 0, so references there count from the start of the data. */
static char *readDatabaseString(const ZoneDetectOpaque *db, size_t *index)
{
    uint64_t n;
    if (!readVarint(db->data, db->length, index, &n)) {
        return NULL;
    }
    size_t pos;
    uint64_t len;
    if (n > 255) {
        uint64_t ref = (uint64_t)db->metadataOffset + (n - 256);
        /* The first test also rules out a number so large that the sum above would have wrapped to
           a small offset. */
        if (n - 256 >= db->length || ref >= db->length) {
            return NULL;
        }
        size_t refIndex = (size_t)ref;
        if (!readVarint(db->data, db->length, &refIndex, &len) || len > ZD_MAX_REF_STRING) {
            return NULL;
        }
        pos = refIndex;
    } else {
        len = n;
        pos = *index;
    }
    /* A successful readVarint leaves its position at or below length, so the subtraction cannot
       wrap; comparing this way avoids adding an unchecked len to pos. */
    if (len > db->length - pos) {
        return NULL;
    }
    char *text = malloc((size_t)len + 1);
    if (!text) {
        return NULL;
    }
    for (size_t i = 0; i < len; ++i) {
        /* Text is stored with the top bit of each byte flipped: 0xC1 becomes 0x41, 'A'. */
        text[i] = (char)(db->data[pos + i] ^ 0x80u);
    }
    text[len] = '\0';
    /* Only inline text lies in the caller's stream. After a reference, index already stands just
       past the number, where the next string begins. */
    if (n <= 255) {
        *index = pos + (size_t)len;
    }
    return text;
}

/* Fills the handle in file order and stops at the first failure, leaving what was allocated so far
   for ZDCloseDatabase to release. The section offsets are set last, after the sizes are proven to
   fit. */
static bool readDatabaseHeader(ZoneDetectOpaque *db)
{
    if (db->length < 7 || memcmp(db->data, "PLB", 3) != 0) {
        return false;
    }
    db->tableType = (char)db->data[3];
    db->version = db->data[4];
    db->precision = db->data[5];
    db->fieldCount = db->data[6];
    if (db->version >= 2) {
        return false;
    }
    /* The fixed-point scale is 2^(p-1); other precisions have no meaning. */
    if (db->precision == 0 || db->precision > 32) {
        return false;
    }
    size_t index = 7;
    /* Zeroed entries let releaseHeader free a half-read list. At least one element is requested
       because calloc may return NULL for zero, which would look like a failure. */
    db->fieldNames = calloc(db->fieldCount ? db->fieldCount : 1u, sizeof(char *));
    if (!db->fieldNames) {
        return false;
    }
    for (unsigned i = 0; i < db->fieldCount; ++i) {
        db->fieldNames[i] = readDatabaseString(db, &index);
        if (!db->fieldNames[i]) {
            return false;
        }
    }
    db->notice = readDatabaseString(db, &index);
    if (!db->notice) {
        return false;
    }
    uint64_t sizes[3];
    for (int i = 0; i < 3; ++i) {
        if (!readVarint(db->data, db->length, &index, &sizes[i]) || sizes[i] > db->length) {
            return false;
        }
    }
    /* The three section sizes must fill the rest of the data exactly; both a truncated file and
       one with trailing bytes are refused. */
    uint64_t end = (uint64_t)index + sizes[0] + sizes[1] + sizes[2];
    if (end != db->length) {
        return false;
    }
    db->bboxOffset = index;
    db->metadataOffset = index + (size_t)sizes[0];
    db->dataOffset = db->metadataOffset + (size_t)sizes[1];
    return true;
}

static void releaseHeader(ZoneDetectOpaque *db)
{
    if (db->fieldNames) {
        for (unsigned i = 0; i < db->fieldCount; ++i) {
            free(db->fieldNames[i]);
        }
        free(db->fieldNames);
        db->fieldNames = NULL;
    }
    free(db->notice);
    db->notice = NULL;
}

ZoneDetectOpaque *ZDOpenDatabase(const char *path)
{
    if (!path) {
        zdError(ZD_E_DB_OPEN, EINVAL);
        return NULL;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        zdError(ZD_E_DB_OPEN, errno);
        return NULL;
    }
    return ZDOpenDatabaseFd(fd);
}

/* Takes ownership of fd: it is closed on every failure after the first check, and otherwise by
   ZDCloseDatabase. */
ZoneDetectOpaque *ZDOpenDatabaseFd(int fd)
{
    if (fd < 0) {
        zdError(ZD_E_DB_OPEN, EBADF);
        return NULL;
    }
    ZoneDetectOpaque *db = calloc(1, sizeof *db);
    if (!db) {
        close(fd);
        return NULL;
    }
    db->fd = fd;
    off_t end = lseek(db->fd, 0, SEEK_END);
    /* An empty file must stop here as well, since mmap does not accept a length of zero. */
    if (end < 1 || (uint64_t)end > ZD_MAX_FILE_SIZE) {
        zdError(ZD_E_DB_SEEK, end < 0 ? errno : EFBIG);
        close(db->fd);
        free(db);
        return NULL;
    }
    db->length = (size_t)end;
    void *map = mmap(NULL, db->length, PROT_READ, MAP_PRIVATE, db->fd, 0);
    if (map == MAP_FAILED) {
        zdError(ZD_E_DB_MMAP, errno);
        close(db->fd);
        free(db);
        return NULL;
    }
    db->data = map;
    if (!readDatabaseHeader(db)) {
        zdError(ZD_E_PARSE_HEADER, 0);
        /* From here the handle owns the mapping, the descriptor and any header strings, so the
           full close is needed rather than a plain free. */
        ZDCloseDatabase(db);
        return NULL;
    }
    return db;
}

/* The buffer is borrowed, not copied: it must stay valid and unchanged until the handle is closed,
   and the caller releases it afterwards. */
ZoneDetectOpaque *ZDOpenDatabaseFromMemory(void *buffer, size_t length)
{
    if (length < 1 || !buffer) {
        zdError(ZD_E_DB_SEEK, errno);
        return NULL;
    }
    ZoneDetectOpaque *db = calloc(1, sizeof *db);
    if (!db) {
        return NULL;
    }
    db->fd = -1;
    db->fromMemory = 1;
    db->data = buffer;
    db->length = length;
    if (!readDatabaseHeader(db)) {
        zdError(ZD_E_PARSE_HEADER, 0);
        ZDCloseDatabase(db);
        return NULL;
    }
    return db;
}

/* Accepts NULL and also a handle whose header was only partly read. Field names and the notice are
   freed here, so pointers to them from earlier calls end with the handle. */
void ZDCloseDatabase(ZoneDetectOpaque *db)
{
    if (!db) {
        return;
    }
    releaseHeader(db);
    if (!db->fromMemory) {
        if (db->data && munmap((void *)db->data, db->length) != 0) {
            zdError(ZD_E_DB_MUNMAP, errno);
        }
        if (db->fd >= 0 && close(db->fd) != 0) {
            zdError(ZD_E_DB_CLOSE, errno);
        }
    }
    free(db);
}

/* Walks the vertices of one polygon of the data section. */
typedef struct {
    const ZoneDetectOpaque *db;
    /* Position in the polygon's own stream. It stays put while a borrowed run is read through
       runPos, so the walk resumes right after the run's description. */
    size_t index;
    int64_t lat, lon;
    /* The first vertex is kept so that closeRing can return it again at the end; callers thus see
       a closed ring although the file does not repeat that point. */
    int64_t firstLat, firstLon;
    bool haveFirst;
    bool done;
    uint64_t remaining; /* records left, version 0 */
    uint32_t points;
    bool inRun;
    bool runBackward;
    /* Byte range [runStart, runEnd) of a borrowed run. A forward run reads runPos up to runEnd, a
       backward one moves it down to runStart. */
    size_t runStart, runEnd, runPos;
} PolygonWalk;

static bool polygonWalkInit(PolygonWalk *w, const ZoneDetectOpaque *db, uint64_t polyIndex)
{
    memset(w, 0, sizeof *w);
    w->db = db;
    /* polyIndex counts from the start of the polygon section. Testing it before the addition keeps
       a huge value from wrapping into a valid offset. */
    if (polyIndex >= db->length - db->dataOffset) {
        return false;
    }
    w->index = db->dataOffset + (size_t)polyIndex;
    if (db->version == 0) {
        if (!readVarint(db->data, db->length, &w->index, &w->remaining) || w->remaining == 0) {
            return false;
        }
    }
    return true;
}

/* Coordinates are stored as steps from the previous vertex. After a false return the position may
   be half updated, so the walk has to be abandoned, which its callers do by returning -1. */
static bool movePosition(PolygonWalk *w, int64_t dlat, int64_t dlon)
{
    return !__builtin_add_overflow(w->lat, dlat, &w->lat) && !__builtin_add_overflow(w->lon, dlon, &w->lon);
}

/* Fixed-point coordinates of the file's precision lie within +-2^(p-1) (90 and 180 degrees);
 * anything beyond is a corrupt file, and refusing it keeps every difference of two coordinates
 * far from the 64-bit limits. */
static bool inPrecisionRange(const ZoneDetectOpaque *db, int64_t value)
{
    int64_t limit = (int64_t)1 << (db->precision - 1);
    return value >= -limit && value <= limit;
}

static int yieldPoint(PolygonWalk *w, int64_t *lat, int64_t *lon)
{
    /* Counted per vertex, not per byte, because a short stream can name the same long run many
       times and expand far beyond the file's size. */
    if (++w->points > ZD_MAX_POLYGON_POINTS) {
        return -1;
    }
    if (!inPrecisionRange(w->db, w->lat) || !inPrecisionRange(w->db, w->lon)) {
        return -1;
    }
    if (!w->haveFirst) {
        w->haveFirst = true;
        w->firstLat = w->lat;
        w->firstLon = w->lon;
    }
    *lat = w->lat;
    *lon = w->lon;
    return 1;
}

static int closeRing(PolygonWalk *w, int64_t *lat, int64_t *lon)
{
    w->done = true;
    if (!w->haveFirst) {
        return 0;
    }
    *lat = w->firstLat;
    *lon = w->firstLon;
    return 1;
}

/* Even bits of the value carry the latitude step, odd bits the longitude step. */
static bool applyPointStep(PolygonWalk *w, uint64_t value, bool negate)
{
    /* Each 64-bit value interleaves two 32-bit numbers. For 36 (binary 100100), bit 2 gives even =
       2 and bit 5 gives odd = 4, which toSigned turns into a step of +1 in latitude and +2 in
       longitude. */
    uint64_t even = 0, odd = 0;
    for (unsigned bit = 0; bit < 32; ++bit) {
        even |= ((value >> (2 * bit)) & 1u) << bit;
        odd |= ((value >> (2 * bit + 1)) & 1u) << bit;
    }
    int64_t dlat = toSigned(even);
    int64_t dlon = toSigned(odd);
    if (negate) {
        dlat = -dlat;
        dlon = -dlon;
    }
    return movePosition(w, dlat, dlon);
}

/* 1: a vertex, 0: end of the polygon, -1: parsing failure. */
static int nextPolygonVertex(PolygonWalk *w, int64_t *lat, int64_t *lon)
{
    const ZoneDetectOpaque *db = w->db;
    if (w->done) {
        return 0;
    }
    /* Version 0 stores a record count and then a pair of signed steps per vertex; a pair of zeros
       yields no vertex but still uses up a record. */
    if (db->version == 0) {
        while (w->remaining > 0) {
            uint64_t a, b;
            if (!readVarint(db->data, db->length, &w->index, &a) || !readVarint(db->data, db->length, &w->index, &b)) {
                return -1;
            }
            w->remaining--;
            int64_t dlat = toSigned(a);
            int64_t dlon = toSigned(b);
            if (dlat == 0 && dlon == 0) {
                continue;
            }
            if (!movePosition(w, dlat, dlon)) {
                return -1;
            }
            return yieldPoint(w, lat, lon);
        }
        return closeRing(w, lat, lon);
    }
    for (;;) {
        if (w->inRun) {
            if (!w->runBackward && w->runPos < w->runEnd) {
                uint64_t v;
                /* Reading with runEnd as the limit refuses a number that crosses the end of the
                   run. Zero, the marker value of the main stream, is refused too, so a run can
                   neither end the polygon nor start another run. */
                if (!readVarint(db->data, w->runEnd, &w->runPos, &v) || v == 0 || !applyPointStep(w, v, false)) {
                    return -1;
                }
                return yieldPoint(w, lat, lon);
            }
            /* A border shared with another polygon is walked the opposite way by taking the stored
               steps from last to first and negating each one. */
            if (w->runBackward && w->runPos > w->runStart) {
                size_t end = w->runPos;
                size_t start = end - 1;
                if (db->data[start] & 0x80u) {
                    return -1; /* not the last byte of a number */
                }
                /* Bytes before the last one of a number have their top bit set, so going back over
                   such bytes finds its start. In 05 84 02, read from the end, 02 is the last byte,
                   84 belongs to it and 05 does not, which gives 260. */
                while (start > w->runStart && (db->data[start - 1] & 0x80u)) {
                    start--;
                }
                size_t cursor = start;
                uint64_t v;
                if (!readVarint(db->data, end, &cursor, &v) || cursor != end || v == 0 || !applyPointStep(w, v, true)) {
                    return -1;
                }
                w->runPos = start;
                return yieldPoint(w, lat, lon);
            }
            w->inRun = false;
            continue;
        }
        /* A nonzero value is an ordinary step. Zero is a marker followed by a code: 0 ends the
           ring, 1 borrows a run of steps, and any other code yields the current position again. */
        uint64_t v;
        if (!readVarint(db->data, db->length, &w->index, &v)) {
            return -1;
        }
        if (v != 0) {
            if (!applyPointStep(w, v, false)) {
                return -1;
            }
            return yieldPoint(w, lat, lon);
        }
        uint64_t code;
        if (!readVarint(db->data, db->length, &w->index, &code)) {
            return -1;
        }
        if (code == 0) {
            return closeRing(w, lat, lon);
        }
        if (code != 1) {
            return yieldPoint(w, lat, lon);
        }
        uint64_t anchorStep, lengthRaw;
        if (!readVarint(db->data, db->length, &w->index, &anchorStep) ||
            !readVarint(db->data, db->length, &w->index, &lengthRaw)) {
            return -1;
        }
        size_t dataSize = db->length - db->dataOffset;
        /* Equality is allowed because a backward run may begin at the very end of the data,
           reading only bytes before its anchor. */
        if (anchorStep > dataSize) {
            return -1;
        }
        size_t anchor = db->dataOffset + (size_t)anchorStep;
        uint64_t magnitude = lengthRaw >> 1;
        if (magnitude == 0) {
            continue;
        }
        /* The lowest bit of the length gives the direction, the rest the size in bytes: 7 means
           three bytes ending at the anchor, 6 three bytes starting there. The checks keep a
           backward run inside the polygon section and a forward one inside the data. */
        if (lengthRaw & 1u) {
            if (magnitude > anchorStep) {
                return -1;
            }
            w->runStart = anchor - (size_t)magnitude;
            w->runEnd = anchor;
            w->runPos = anchor;
            w->runBackward = true;
        } else {
            if (magnitude > db->length - anchor) {
                return -1;
            }
            w->runStart = anchor;
            w->runEnd = anchor + (size_t)magnitude;
            w->runPos = anchor;
            w->runBackward = false;
        }
        w->inRun = true;
    }
}

/* Quadrants around the target run counterclockwise with north up: 0 north-east, 1 north-west, 2
   south-west, 3 south-east. Points on the axes go to one fixed side, for example due south to 3,
   so each vertex has exactly one quadrant. */
static int quadrantOf(int64_t y, int64_t x, int64_t lat, int64_t lon)
{
    if (y > lat) {
        return x >= lon ? 0 : 1;
    }
    if (y < lat) {
        return x < lon ? 2 : 3;
    }
    return x < lon ? 1 : 0;
}

/* Converting an out-of-range or NaN double to an integer is undefined in C, so NaN becomes 0 and
   large values are clamped first. */
static int64_t truncToInt64(double value)
{
    if (!(value == value)) {
        return 0;
    }
    if (value >= 9.0e18) {
        return INT64_MAX;
    }
    if (value <= -9.0e18) {
        return INT64_MIN;
    }
    return (int64_t)value;
}

static int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }
static int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }

/* Lowers best to the squared distance from the target to this segment if that is smaller. The
   nearest point on the segment's line is found first, directly for axis-parallel segments, which
   also keeps the slope below from dividing by zero. */
static void segmentDistance(int64_t py, int64_t px, int64_t y, int64_t x, int64_t lat, int64_t lon, double *best)
{
    int64_t nlat, nlon;
    if (py == y) {
        nlat = y;
        nlon = lon;
    } else if (px == x) {
        nlat = lat;
        nlon = x;
    } else {
        float a = (float)(y - py) / (float)(x - px);
        float b = (float)y - (float)x * a;
        float plon = ((float)lon + a * (float)lat - a * b) / (1.0f + a * a);
        nlon = truncToInt64(plon);
        nlat = truncToInt64(a * plon + b);
    }
    /* When the nearest point of the line lies outside the segment, the newer endpoint stands in.
       The older one was the newer endpoint of the segment before, and the repeated first vertex
       covers the start of the ring. */
    if (nlat < min64(py, y) || nlat > max64(py, y) || nlon < min64(px, x) || nlon > max64(px, x)) {
        nlat = y;
        nlon = x;
    }
    double dlat = (double)nlat - (double)lat;
    double dlon = (double)nlon - (double)lon;
    /* Both axes span the same integer range, but longitude covers 180 degrees and latitude 90, so
       a longitude unit counts double: differences of 3 and 2 give 9 + 16 = 25, five latitude
       units. */
    double d = dlat * dlat + 4.0 * dlon * dlon;
    if (d < *best) {
        *best = d;
    }
}

/* Follows the ring's quadrants around the target and adds up quarter turns. With distance set,
   each segment also updates the smallest squared distance; a hit on a vertex or border returns at
   once and sets it to 0. */
static int pointInPolygon(const ZoneDetectOpaque *db, uint64_t polyIndex, int64_t lat, int64_t lon, double *distance)
{
    PolygonWalk w;
    if (!polygonWalkInit(&w, db, polyIndex)) {
        return ZD_LOOKUP_PARSE_ERROR;
    }
    int64_t py = 0, px = 0;
    int pq = 0;
    bool havePrev = false;
    int winding = 0;
    for (;;) {
        int64_t y, x;
        int r = nextPolygonVertex(&w, &y, &x);
        if (r < 0) {
            return ZD_LOOKUP_PARSE_ERROR;
        }
        if (r == 0) {
            break;
        }
        if (y == lat && x == lon) {
            if (distance) {
                *distance = 0;
            }
            return ZD_LOOKUP_ON_BORDER_VERTEX;
        }
        int q = quadrantOf(y, x, lat, lon);
        if (havePrev) {
            bool axisParallel = (py == y) || (px == x);
            if (axisParallel && lat >= min64(py, y) && lat <= max64(py, y) && lon >= min64(px, x) &&
                lon <= max64(px, x)) {
                if (distance) {
                    *distance = 0;
                }
                return ZD_LOOKUP_ON_BORDER_SEGMENT;
            }
            /* The change of quadrant modulo 4: from 3 to 0 gives (0 - 3 + 4) % 4 = 1, a
               counterclockwise quarter; 3 is a clockwise quarter and 2 a jump to the opposite
               quadrant. */
            int turn = (q - pq + 4) % 4;
            if (turn == 1) {
                winding++;
            } else if (turn == 3) {
                winding--;
            } else if (turn == 2) {
                if (axisParallel) {
                    if (distance) {
                        *distance = 0;
                    }
                    return ZD_LOOKUP_ON_BORDER_SEGMENT;
                }
                /* A jump to the opposite quadrant may pass on either side of the target, so c is
                   the longitude where the segment crosses the target's latitude. Within one unit
                   it counts as border, because float rounding cannot settle the side. */
                float a = (float)(y - py) / (float)(x - px);
                float b = (float)y - (float)x * a;
                int64_t c = truncToInt64(((float)lat - b) / a);
                if (c >= lon - 1 && c <= lon + 1) {
                    if (distance) {
                        *distance = 0;
                    }
                    return ZD_LOOKUP_ON_BORDER_SEGMENT;
                }
                /* Heading south past the west side is counterclockwise (+2), past the east side
                   clockwise (-2); heading north reverses both. */
                if (q == 2 || q == 3) {
                    winding += c < lon ? 2 : -2;
                } else {
                    winding += c < lon ? -2 : 2;
                }
            }
            if (distance) {
                segmentDistance(py, px, y, x, lat, lon, distance);
            }
        }
        py = y;
        px = x;
        pq = q;
        havePrev = true;
    }
    /* The ring ends on its first vertex, so the sum is a multiple of 4. One clockwise turn (-4) is
       an outer ring around the target and one counterclockwise turn a hole; other nonzero sums,
       such as 8 from a ring going round twice, are reported as border. */
    if (winding == -4) {
        return ZD_LOOKUP_IN_ZONE;
    }
    if (winding == 4) {
        return ZD_LOOKUP_IN_EXCLUDED_ZONE;
    }
    if (winding == 0) {
        return ZD_LOOKUP_NOT_IN_ZONE;
    }
    return ZD_LOOKUP_ON_BORDER_SEGMENT;
}

/* Scales degrees to the file's integers: with precision 8, latitude 45 becomes 45 / 90 * 128 = 64.
   Fractions are cut towards zero. */
static int64_t toFixed(const ZoneDetectOpaque *db, float degrees, double range)
{
    return truncToInt64((double)degrees / range * ldexp(1.0, db->precision - 1));
}

/* Walks until the ZD_LOOKUP_END record, so the list must be terminated even on error paths. Field
   names are left alone because they belong to the database. */
void ZDFreeResults(LookupResultRecord *results)
{
    if (!results) {
        return;
    }
    for (size_t i = 0; results[i].lookupResult != ZD_LOOKUP_END; ++i) {
        if (results[i].data) {
            for (unsigned f = 0; f < results[i].fieldCount; ++f) {
                free(results[i].data[f]);
            }
            free(results[i].data);
        }
    }
    free(results);
}

/* Returns a list ended by a ZD_LOOKUP_END record, to be released with ZDFreeResults; NULL means a
   missing handle, lack of memory or unreadable strings. A position that is not finite gives an
   empty list. A corrupt box or polygon ends the scan, and hits found before it are still returned. */
LookupResultRecord *ZDLookup(const ZoneDetectOpaque *db, float latitude, float longitude, float *safezone)
{
    if (!db) {
        return NULL;
    }
    size_t count = 0, capacity = 1;
    LookupResultRecord *results = malloc(capacity * sizeof *results);
    if (!results) {
        return NULL;
    }
    double best = INFINITY;
    double *distance = safezone ? &best : NULL;
    int64_t lat = toFixed(db, latitude, 90.0);
    int64_t lon = toFixed(db, longitude, 180.0);
    bool validPosition = isfinite(latitude) && isfinite(longitude);

    size_t index = db->bboxOffset;
    int64_t metaIndex = 0;
    uint64_t polyIndex = 0;
    uint32_t polygonId = 0;
    while (validPosition && index < db->metadataOffset) {
        uint64_t v[6];
        bool ok = true;
        for (int i = 0; i < 6 && ok; ++i) {
            ok = readVarint(db->data, db->length, &index, &v[i]);
        }
        /* Metadata and polygon positions are stored as differences from the previous entry, so
           they must be summed for skipped boxes too. The metadata step is signed, while the
           polygon position can only grow. */
        if (!ok || __builtin_add_overflow(metaIndex, toSigned(v[4]), &metaIndex) ||
            __builtin_add_overflow(polyIndex, v[5], &polyIndex)) {
            break;
        }
        int64_t minLat = toSigned(v[0]), minLon = toSigned(v[1]);
        int64_t maxLat = toSigned(v[2]), maxLon = toSigned(v[3]);
        if (!inPrecisionRange(db, minLat) || !inPrecisionRange(db, minLon) || !inPrecisionRange(db, maxLat) ||
            !inPrecisionRange(db, maxLon)) {
            break; /* a corrupt entry ends the walk like any parsing failure */
        }
        if (lat < minLat) {
            break; /* entries are sorted by minimum latitude */
        }
        if (lon >= minLon && lat <= maxLat && lon <= maxLon) {
            int result = pointInPolygon(db, polyIndex, lat, lon, distance);
            if (result == ZD_LOOKUP_PARSE_ERROR) {
                break;
            }
            if (result != ZD_LOOKUP_NOT_IN_ZONE) {
                /* Keeps one slot free beyond the stored hits for the terminating record: the first
                   hit grows the list from 1 to 2, the second from 2 to 4. */
                if (count + 1 >= capacity) {
                    LookupResultRecord *grown = realloc(results, capacity * 2 * sizeof *results);
                    if (!grown) {
                        free(results);
                        return NULL;
                    }
                    results = grown;
                    capacity *= 2;
                }
                results[count].lookupResult = result;
                results[count].polygonId = polygonId;
                results[count].metaId = (uint32_t)metaIndex;
                results[count].fieldCount = db->fieldCount;
                results[count].fieldNames = db->fieldNames;
                results[count].data = NULL;
                count++;
            }
        }
        polygonId++;
    }

    /* Several polygons of one zone: outer rings minus holes. */
    for (size_t i = 0; i < count; ++i) {
        if (results[i].lookupResult == ZD_LOOKUP_IGNORE) {
            continue;
        }
        /* The first record of a metadata entry collects the outcome of all its polygons, and the
           others become IGNORE so that they are skipped later. One outer ring and one hole around
           the target give 1 - 1 = 0, and the zone is dropped. */
        int inside = 0;
        int other = ZD_LOOKUP_IGNORE;
        for (size_t j = i; j < count; ++j) {
            if (results[j].metaId != results[i].metaId) {
                continue;
            }
            int r = results[j].lookupResult;
            if (r == ZD_LOOKUP_IN_ZONE) {
                inside++;
            } else if (r == ZD_LOOKUP_IN_EXCLUDED_ZONE) {
                inside--;
            } else {
                other = r;
            }
            results[j].lookupResult = ZD_LOOKUP_IGNORE;
        }
        /* A border result outweighs the ring count; if there are several, the last one is kept. */
        if (other != ZD_LOOKUP_IGNORE) {
            results[i].lookupResult = other;
        } else if (inside != 0) {
            results[i].lookupResult = ZD_LOOKUP_IN_ZONE;
        }
    }
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        if (results[i].lookupResult != ZD_LOOKUP_IGNORE) {
            results[kept++] = results[i];
        }
    }
    count = kept;
    /* The terminator has to be in place before any strings are loaded, because ZDFreeResults
       depends on it when loading fails midway. Records not yet reached still have a NULL data
       pointer, which it skips. */
    memset(&results[count], 0, sizeof results[count]);
    results[count].lookupResult = ZD_LOOKUP_END;

    for (size_t i = 0; i < count; ++i) {
        results[i].data = calloc(db->fieldCount ? db->fieldCount : 1u, sizeof(char *));
        bool ok = results[i].data != NULL;
        size_t pos = db->metadataOffset + (size_t)results[i].metaId;
        if (ok && ((uint64_t)db->metadataOffset + results[i].metaId >= db->length)) {
            ok = false;
        }
        /* The strings of an entry lie one after another in field-name order, with pos moved along
           by readDatabaseString. */
        for (unsigned f = 0; ok && f < db->fieldCount; ++f) {
            results[i].data[f] = readDatabaseString(db, &pos);
            ok = results[i].data[f] != NULL;
        }
        if (!ok) {
            ZDFreeResults(results);
            return NULL;
        }
    }

    /* Only polygons whose box contains the target contributed to best, so the value is infinite
       when there was none. With precision 8 and best = 256 it is 16 * 90 / 128 = 11.25 degrees of
       latitude. */
    if (safezone) {
        *safezone = (float)(sqrt(best) * 90.0 / ldexp(1.0, db->precision - 1));
    }
    return results;
}

/* Returns latitude and longitude in turn, in degrees, with the first vertex repeated at the end.
   The caller frees the list; length, if given, receives the number of floats, twice the number of
   points. */
float *ZDPolygonToList(const ZoneDetectOpaque *db, uint32_t polygonId, size_t *length)
{
    if (!db) {
        return NULL;
    }
    size_t index = db->bboxOffset;
    uint64_t polyIndex = 0;
    /* polygonId is the entry's place in the box section, as reported by ZDLookup. Entries vary in
       size, so all earlier ones must be read to reach it and to sum the polygon steps. The 64-bit
       counter lets the condition turn false even for the largest id. */
    for (uint64_t entry = 0; entry <= polygonId; ++entry) {
        if (index >= db->metadataOffset) {
            return NULL;
        }
        uint64_t v;
        for (int i = 0; i < 5; ++i) {
            if (!readVarint(db->data, db->length, &index, &v)) {
                return NULL;
            }
        }
        if (!readVarint(db->data, db->length, &index, &v) || __builtin_add_overflow(polyIndex, v, &polyIndex)) {
            return NULL;
        }
    }
    PolygonWalk w;
    if (!polygonWalkInit(&w, db, polyIndex)) {
        return NULL;
    }
    size_t capacity = ZD_LIST_START_FLOATS, count = 0;
    int64_t *fixed = malloc(capacity * sizeof *fixed);
    if (!fixed) {
        return NULL;
    }
    for (;;) {
        int64_t y, x;
        int r = nextPolygonVertex(&w, &y, &x);
        if (r < 0) {
            free(fixed);
            return NULL;
        }
        if (r == 0) {
            break;
        }
        if (count + 2 > capacity) {
            if (capacity * 2 > ZD_LIST_MAX_FLOATS) {
                free(fixed);
                return NULL;
            }
            int64_t *grown = realloc(fixed, capacity * 2 * sizeof *fixed);
            if (!grown) {
                free(fixed);
                return NULL;
            }
            fixed = grown;
            capacity *= 2;
        }
        fixed[count++] = y;
        fixed[count++] = x;
    }
    float *list = malloc((count ? count : 1u) * sizeof *list);
    if (!list) {
        free(fixed);
        return NULL;
    }
    double scale = ldexp(1.0, db->precision - 1);
    for (size_t i = 0; i < count; i += 2) {
        /* The reverse of toFixed: with precision 8, a stored 64 gives 45 degrees of latitude or 90
           of longitude. */
        list[i] = (float)((double)fixed[i] / scale * 90.0);
        list[i + 1] = (float)((double)fixed[i + 1] / scale * 180.0);
    }
    free(fixed);
    if (length) {
        *length = count;
    }
    return list;
}

/* The text belongs to the handle and must not be freed or used after closing. */
const char *ZDGetNotice(const ZoneDetectOpaque *db)
{
    return db ? db->notice : NULL;
}

char ZDGetTableType(const ZoneDetectOpaque *db)
{
    return db ? db->tableType : '\0';
}

const char *ZDLookupResultToString(int result)
{
    switch (result) {
    case ZD_LOOKUP_IGNORE:
        return "Ignore";
    case ZD_LOOKUP_END:
        return "End";
    case ZD_LOOKUP_PARSE_ERROR:
        return "Parsing error";
    case ZD_LOOKUP_NOT_IN_ZONE:
        return "Not in zone";
    case ZD_LOOKUP_IN_ZONE:
        return "In zone";
    case ZD_LOOKUP_IN_EXCLUDED_ZONE:
        return "In excluded zone";
    case ZD_LOOKUP_ON_BORDER_VERTEX:
        return "Target point is border vertex";
    case ZD_LOOKUP_ON_BORDER_SEGMENT:
        return "Target point is on border";
    default:
        return "Unknown";
    }
}

const char *ZDGetErrorString(int errZD)
{
    switch (errZD) {
    case ZD_E_DB_OPEN:
        return "could not open database file";
    case ZD_E_DB_SEEK:
        return "could not retrieve database file size";
    case ZD_E_DB_MMAP:
        return "could not map database file to system memory";
    case ZD_E_DB_MUNMAP:
        return "could not unmap database";
    case ZD_E_DB_CLOSE:
        return "could not close database file";
    case ZD_E_PARSE_HEADER:
        return "could not parse database header";
    default:
        return "";
    }
}

/* The handler is shared by all databases of the process; NULL switches reporting off. */
int ZDSetErrorHandler(ZDErrorHandler handler)
{
    atomic_store(&zdErrorHandler, handler);
    return 0;
}

/* Uses only the first hit and returns a malloc'd string for the caller to free, or NULL when there
   is no hit or no usable field. For table type 'T', "Europe/" and "Berlin" are joined to
   "Europe/Berlin", whatever order the fields have; for 'C' the Alpha3 field alone is copied. */
char *ZDHelperSimpleLookupString(const ZoneDetectOpaque *db, float lat, float lon)
{
    LookupResultRecord *results = ZDLookup(db, lat, lon, NULL);
    if (!results) {
        return NULL;
    }
    char *text = NULL;
    const LookupResultRecord *first = &results[0];
    if (first->lookupResult != ZD_LOOKUP_END && first->data && first->fieldCount > 0) {
        const char *prefix = NULL;
        const char *id = NULL;
        for (unsigned i = 0; i < first->fieldCount; ++i) {
            const char *name = first->fieldNames[i];
            if (db->tableType == 'T') {
                if (strcmp(name, "TimezoneIdPrefix") == 0) {
                    prefix = first->data[i];
                } else if (strcmp(name, "TimezoneId") == 0) {
                    id = first->data[i];
                }
            } else if (db->tableType == 'C' && strcmp(name, "Alpha3") == 0) {
                prefix = first->data[i];
            }
        }
        size_t prefixLen = prefix ? strlen(prefix) : 0;
        size_t idLen = id ? strlen(id) : 0;
        /* The length limits are checked before the sum is used for the allocation; an empty result
           gives NULL rather than an empty string. */
        if (prefixLen <= ZD_MAX_HELPER_TEXT && idLen <= ZD_MAX_HELPER_TEXT && prefixLen + idLen > 0) {
            text = malloc(prefixLen + idLen + 1);
            if (text) {
                if (prefixLen) {
                    memcpy(text, prefix, prefixLen);
                }
                if (idLen) {
                    memcpy(text + prefixLen, id, idLen);
                }
                text[prefixLen + idLen] = '\0';
            }
        }
    }
    /* prefix and id point into the results, so these can be released only after the copy is made. */
    ZDFreeResults(results);
    return text;
}
