// The published data set in the Prometheus text exposition format, as the textfile collector of the Windows
// exporter reads it (docs/tools.md lists the metrics). Codes stay numbers, so that alerts compare them
// ("vlmide_disk_condition > 2"); hours become seconds and hundredths of a percent a ratio, Prometheus' base units.
#pragma once

#include <string>

#include "dataset/dataset_decode.h"

// readOk false: only vlmide_read_success 0 is written (with vlmide_sub_service_running), since a data set read
// without the mutex or from a missing key may be half-written, and a gap is better for alerting than a wrong
// value. vlmide_sub_service_running is written unless the state is Unknown: published values outlive the worker,
// and without it stale values would pass for current health.
struct PublicationAge;
// age: the publication's and the read's times with the staleness judged from them (null: none written).
std::string prometheusText(const DecodedDataSet& set, bool readOk, SubServiceState running = SubServiceState::Unknown,
                           const PublicationAge* age = nullptr);
// A label value as the format wants it: UTF-8 (ANSI taken as Latin-1), with \, " and line feed escaped.
std::string prometheusLabelValue(const std::string& text);
