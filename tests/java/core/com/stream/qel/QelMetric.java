package com.stream.qel;

// Held by the receivers; nothing is called on it.
public class QelMetric {
}
