// Settings of the DASH manifest writer (RPDPlaylist::generateDrmMpd).
#pragma once

// The time server a live manifest names in its UTCTiming element: a URL the deployment
// sets; without one the element is left out. Index text never chooses it.
void qz_set_mpd_time_server(const char* url);
