package com.stream.qel;

// Kept by the channel starts; nothing is called on it.
public class QelUtils {
}
