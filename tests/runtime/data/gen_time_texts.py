#!/usr/bin/env python3
"""Writes time_texts.txt: for a table of instants and time zones, the texts and fields
that the runtime's time functions must produce, computed by Python's own libraries
(email.utils for HTTP dates, datetime for DASH dates, time.localtime/mktime for the
local forms)."""
import datetime
import email.utils
import os
import time

ZONES = ["UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata"]

# (seconds since the epoch, milliseconds)
INSTANTS = [
    (0, 0),                 # the epoch
    (59, 999),
    (951782400, 45),        # 2000-02-29 00:00:00 UTC, a leap day
    (951868799, 450),       # 2000-02-29 23:59:59 UTC
    (1078012800, 5),        # 2004-02-29
    (946684799, 999),       # 1999-12-31 23:59:59 UTC, a year end
    (946684800, 0),         # 2000-01-01 00:00:00 UTC
    (1230767999, 1),        # 2008-12-31 23:59:59 UTC
    (1711846799, 123),      # 2024-03-31 00:59:59 UTC (Berlin's clocks go forward at 01:00)
    (1711846800, 124),
    (1730595600, 700),      # 2024-11-03 01:00 UTC-5 region change day (New York)
    (1766361600, 0),        # 2025-12-22 00:00:00 UTC, midnight
    (1766447999, 999),      # 2025-12-22 23:59:59 UTC
    (2147483647, 10),       # the last second of signed 32-bit time
    (4102444800, 999),      # 2100-01-01, not a leap year before it
]

def line(zone, sec, ms):
    os.environ["TZ"] = zone
    time.tzset()
    lt = time.localtime(sec)
    utc = datetime.datetime.fromtimestamp(sec, datetime.timezone.utc)
    http = email.utils.formatdate(sec, usegmt=True)
    mpd = utc.strftime("%Y-%m-%dT%H:%M:%S") + ".%03dZ" % ms
    local = "%4d-%02d-%02d %02d:%02d:%02d" % lt[:6]
    midnight = int(time.mktime((lt.tm_year, lt.tm_mon, lt.tm_mday, 0, 0, 0, 0, 0, -1)))
    stamp = (sec - midnight) * 1000 + ms
    minsec = lt.tm_min * 100 + lt.tm_sec
    wday = (lt.tm_wday + 1) % 7  # Sunday = 0
    encoded = int(time.mktime((lt.tm_year, lt.tm_mon, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, 0, 0, -1)))
    return "\t".join(str(x) for x in [
        zone, sec, ms, http, mpd, local, "%03d" % ms, stamp, minsec,
        wday, lt.tm_mday, lt.tm_mon - 1, lt.tm_year, lt.tm_hour, lt.tm_min, lt.tm_sec, encoded])

with open("time_texts.txt", "w") as out:
    out.write("# zone sec ms http mpd local local_ms stamp minute_second wday mday mon year hour min sec encoded\n")
    for zone in ZONES:
        for sec, ms in INSTANTS:
            out.write(line(zone, sec, ms) + "\n")
