#!/usr/bin/env python3
"""Writes time_table.csv: calendar-day, i-value and Time32 arithmetic computed with Python's datetime.

Time32 counts seconds since 2004-01-01T00:00:00Z plus the configured leap seconds. Columns:
  time32      the input
  leap        configured leap seconds
  days        day count for the next calendar day
  day_start   Time32 of 00:00:00 UTC of the input's day
  next_day    Time32 of 00:00:00 UTC `days` days later
  next_utc    next_day as calendar text (leap seconds removed), "%Y-%m-%dT%H:%M:%SZ"
  ivalue      China i-value of the input (origin 2020-01-06T20:00:00Z, one week each), -1 before it
  next_itime  Time32 of the start of the following i-value period, -1 before the origin
The tests read the committed file; this script only documents how it was made.
"""
import csv
import datetime as dt

EPOCH = dt.datetime(2004, 1, 1, tzinfo=dt.timezone.utc)
ORIGIN = dt.datetime(2020, 1, 6, 20, 0, 0, tzinfo=dt.timezone.utc)
WEEK = dt.timedelta(weeks=1)


def time32(moment, leap):
    seconds = int((moment - EPOCH).total_seconds())
    return leap if seconds < 0 else seconds + leap


def row(moment, leap, days):
    t = time32(moment, leap)
    midnight = moment.replace(hour=0, minute=0, second=0, microsecond=0)
    nxt = midnight + dt.timedelta(days=days)
    # i-values count on the Time32 scale itself (leap seconds included)
    on_scale = EPOCH + dt.timedelta(seconds=t)
    if on_scale >= ORIGIN:
        i = (on_scale - ORIGIN) // WEEK
        next_start = ORIGIN + ((i + 1) % 65536) * WEEK
        next_itime = int((next_start - EPOCH).total_seconds())
    else:
        i, next_itime = -1, -1
    return [t, leap, days, time32(midnight, leap), time32(nxt, leap),
            nxt.strftime("%Y-%m-%dT%H:%M:%SZ") if nxt >= EPOCH else "", i, next_itime]


def main():
    u = dt.timezone.utc
    moments = [
        (dt.datetime(2024, 1, 31, 23, 59, 59, tzinfo=u), [0, 1, 2, 29, 30, -1, -31]),
        (dt.datetime(2024, 2, 28, 12, 0, 0, tzinfo=u), [1, 2]),          # leap year
        (dt.datetime(2023, 2, 28, 0, 0, 0, tzinfo=u), [1, 0]),
        (dt.datetime(2024, 12, 31, 0, 0, 1, tzinfo=u), [1, 366]),
        (dt.datetime(2024, 3, 1, 0, 0, 0, tzinfo=u), [-1, -366]),
        (dt.datetime(2004, 1, 1, 0, 0, 0, tzinfo=u), [0, 1]),
        (dt.datetime(2004, 1, 2, 5, 0, 0, tzinfo=u), [-1, -2, -10000]),
        (dt.datetime(2020, 1, 6, 19, 59, 59, tzinfo=u), [0]),           # just before the i-value origin
        (dt.datetime(2020, 1, 6, 20, 0, 0, tzinfo=u), [0, 1]),          # the origin
        (dt.datetime(2020, 1, 13, 19, 59, 59, tzinfo=u), [0]),
        (dt.datetime(2020, 1, 13, 20, 0, 0, tzinfo=u), [0]),
        (dt.datetime(2025, 6, 15, 8, 30, 0, tzinfo=u), [0, 1, 7, 100]),
        (dt.datetime(2100, 2, 28, 23, 0, 0, tzinfo=u), [1]),            # 2100 is no leap year
        (dt.datetime(2139, 6, 1, 0, 0, 0, tzinfo=u), [1]),
    ]
    rows = []
    for moment, day_counts in moments:
        for leap in (0, 5):
            for days in day_counts:
                rows.append(row(moment, leap, days))
    with open("time_table.csv", "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["time32", "leap", "days", "day_start", "next_day", "next_utc", "ivalue", "next_itime"])
        w.writerows(rows)


if __name__ == "__main__":
    main()
