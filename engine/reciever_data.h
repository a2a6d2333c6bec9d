// Turns a channel's metric record into the string maps the host receives.
#pragma once

#include <map>
#include <string>

#include "engine/chan_metric.h"
#include "engine/i_first_piece_source.h"

typedef std::map<std::string, std::string> QzStrMap;

class CRecieverData {
 public:
  // Live channel (the record must carry its live block).
  static void getLiveMetricData(QzStrMap& map, CChanMetric& metric);
  static void getLiveStateData(QzStrMap& map, CChanMetric& metric, unsigned option);
  // VOD channel (the record must carry its VOD block). The metric builder returns
  // the number of resource records it reported.
  static int getVodMetricData(QzStrMap& map, CChanMetric& metric);
  static void getVodStateData(QzStrMap& map, CChanMetric& metric);

  // The rates of the maps, in percent (0 when undefined).
  static int share(uint32_t a, uint32_t b);
  static int part(uint32_t total, uint32_t p);
  // Packets of a count as "%5.3fMpps", "%5.3fKpps" or "%5.3fpps" of count / 18.
  static std::string packetRate(uint32_t count);

  // The source of the first-piece delay (none: 0 is printed). Not owned.
  static void setFirstPieceSource(IFirstPieceSource* source);
  static IFirstPieceSource* firstPieceSource();
};
