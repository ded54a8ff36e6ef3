#pragma once

// Small value types of the message kinds that the generic event code needs: the message
// category (the chain a message belongs to) and the chain knowledge of its author.

#include <cstdint>

namespace quor::events {

// Unsigned 16-bit, 2 bytes big-endian in the parts.
using MessageCategory = uint16_t;

inline constexpr MessageCategory MessageCategoryRegular = 1;
inline constexpr MessageCategory MessageCategoryChannelName = 2;
// A wrapped EventPartChannelRetentionPolicy.
inline constexpr MessageCategory MessageCategoryChannelRetentionPolicy = 10001;
// A wrapped EventPartMessageDeletion.
inline constexpr MessageCategory MessageCategoryMessageDeletion = 10002;

// How much of the channel's regular message chain the author's device held. One byte in the
// parts, left out entirely when it is the default ChainKnowledgeFull.
using ChainKnowledge = uint8_t;

inline constexpr ChainKnowledge ChainKnowledgePartial = 1;
inline constexpr ChainKnowledge ChainKnowledgeFull = 2;
inline constexpr ChainKnowledge ChainKnowledgePartialOwn = 3;

}  // namespace quor::events
