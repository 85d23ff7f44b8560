/*
 * Converts between protobuf wire bytes and messages through descriptors and reflection, so the
 * same code serves different record types. Decoding moves one cursor through the buffer: a
 * record's loop reads a key, looks the field up and passes the value to a handler for its kind,
 * and a nested record re-enters that loop with a smaller budget. Failure travels up as a false
 * return while the error collects its description and then the field path. Absent required fields
 * take their defaults in both directions: the decoder sets them before it reads a record, and the
 * encoders write a filled copy when the record is incomplete.
 */
#include "mumble_protocol/proto_codec.hpp"

#include <bit>
#include <cassert>
#include <cstring>
#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>

namespace mumble_protocol {
namespace {

namespace pb = google::protobuf;
using pb::FieldDescriptor;

// The values are the low three bits of a field key, so read_key can cast to this type once it has
// ruled out 6 and 7.
enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

const char* wire_type_name(WireType type) {
    switch (type) {
        case WireType::Varint: return "Varint";
        case WireType::SixtyFourBit: return "SixtyFourBit";
        case WireType::LengthDelimited: return "LengthDelimited";
        case WireType::StartGroup: return "StartGroup";
        case WireType::EndGroup: return "EndGroup";
        case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    return "?";
}

// Gives the wire type of one value standing alone, which merge_field compares with the type in the
// key. A packed list arrives as LengthDelimited although its elements have the type returned here.
WireType element_wire_type(const FieldDescriptor& field) {
    switch (field.type()) {
        case FieldDescriptor::TYPE_FLOAT:
        case FieldDescriptor::TYPE_FIXED32:
        case FieldDescriptor::TYPE_SFIXED32: return WireType::ThirtyTwoBit;
        case FieldDescriptor::TYPE_DOUBLE:
        case FieldDescriptor::TYPE_FIXED64:
        case FieldDescriptor::TYPE_SFIXED64: return WireType::SixtyFourBit;
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
        case FieldDescriptor::TYPE_MESSAGE: return WireType::LengthDelimited;
        case FieldDescriptor::TYPE_GROUP: return WireType::StartGroup;
        default: return WireType::Varint;
    }
}

// The field name decode errors report: a oneof alternative goes by its oneof.
const std::string& reported_field_name(const FieldDescriptor& field) {
    // real_containing_oneof passes over the synthetic oneof that protobuf builds around a proto3
    // optional field, so such a field is reported under its own name.
    if (const pb::OneofDescriptor* oneof = field.real_containing_oneof()) return oneof->name();
    return field.name();
}

// Storing a value equal to the default still marks the field as present, and that presence is what
// HasField and IsInitialized test afterwards.
void set_required_default(pb::Message& record, const FieldDescriptor& field) {
    const pb::Reflection& reflection = *record.GetReflection();
    switch (field.cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: reflection.SetInt32(&record, &field, field.default_value_int32()); break;
        case FieldDescriptor::CPPTYPE_INT64: reflection.SetInt64(&record, &field, field.default_value_int64()); break;
        case FieldDescriptor::CPPTYPE_UINT32: reflection.SetUInt32(&record, &field, field.default_value_uint32()); break;
        case FieldDescriptor::CPPTYPE_UINT64: reflection.SetUInt64(&record, &field, field.default_value_uint64()); break;
        case FieldDescriptor::CPPTYPE_FLOAT: reflection.SetFloat(&record, &field, field.default_value_float()); break;
        case FieldDescriptor::CPPTYPE_DOUBLE: reflection.SetDouble(&record, &field, field.default_value_double()); break;
        case FieldDescriptor::CPPTYPE_BOOL: reflection.SetBool(&record, &field, field.default_value_bool()); break;
        case FieldDescriptor::CPPTYPE_ENUM: reflection.SetEnumValue(&record, &field, field.default_value_enum()->number()); break;
        case FieldDescriptor::CPPTYPE_STRING: reflection.SetString(&record, &field, field.default_value_string()); break;
        // MutableMessage creates the absent record. It may have no bytes on the wire, so no later
        // decoding step would fill it, and its own required fields have to be set here.
        case FieldDescriptor::CPPTYPE_MESSAGE: fill_required_fields(*reflection.MutableMessage(&record, &field)); break;
    }
}

// Required fields of this level only; nested records fill their own when the
// decoder creates them.
void fill_own_required_fields(pb::Message& record) {
    const pb::Descriptor& descriptor = *record.GetDescriptor();
    const pb::Reflection& reflection = *record.GetReflection();
    for (int i = 0; i < descriptor.field_count(); ++i) {
        const FieldDescriptor& field = *descriptor.field(i);
        // The HasField test protects values the record already holds, which matters when a second
        // occurrence is merged into a record decoded earlier.
        if (field.is_required() && !reflection.HasField(record, &field)) set_required_default(record, field);
    }
}

// Holds one cursor that all methods advance. Reads are bounded by the end of the whole buffer,
// while the end of a nested record is passed along as a limit and checked after the fact. After a
// false return the cursor and the record stay as far as they got, so a failed decoder can't be
// resumed.
class Decoder {
public:
    Decoder(const std::uint8_t* begin, const std::uint8_t* end) : pos_(begin), end_(end) {}

    // Decodes fields until `limit`; a field that runs past it is an error.
    bool merge(pb::Message& record, const std::uint8_t* limit, int budget) {
        // Defaults go in before the loop so that a value from the wire simply overwrites them.
        fill_own_required_fields(record);
        const pb::Descriptor& descriptor = *record.GetDescriptor();
        // Single reads don't look at the limit, so a field can cross it and still lie inside the
        // buffer. If 5 bytes are left and a four-byte value starts at offset 3, the cursor stops
        // at 7, the loop ends, and the comparison with the limit below reports the overrun.
        while (pos_ < limit) {
            std::uint32_t number = 0;
            WireType wire_type{};
            if (!read_key(number, wire_type)) return false;
            // The cast can't change the value: a key has at most 32 bits, and shifting out the
            // three type bits leaves at most 29.
            const FieldDescriptor* field = descriptor.FindFieldByNumber(static_cast<int>(number));
            if (field == nullptr) {
                // Unknown fields are consumed and dropped, not kept in the record. They get the
                // same budget as the record itself, so at a budget of 0 even an unknown scalar is
                // refused.
                if (!skip_field(wire_type, number, budget)) return false;
                continue;
            }
            if (!merge_field(record, *field, wire_type, budget)) {
                // Each enclosing merge adds its entry while the failure returns, which orders the
                // stack from the innermost record to the outermost. A bad key or a failed skip
                // adds no entry at its own level, since no known field is involved.
                error_.stack.push_back({descriptor.name(), reported_field_name(*field)});
                return false;
            }
        }
        if (pos_ != limit) return fail("delimited length exceeded");
        return true;
    }

    // Moves the error out, so call it once, after merge has returned false.
    DecodeError take_error() { return std::move(error_); }

private:
    // Returns false so that a reader can record the reason and leave in a single return statement.
    bool fail(std::string description) {
        error_.description = std::move(description);
        return false;
    }

    std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

    // Seven bits per byte, lowest group first, with the top bit saying that more follow. The bytes
    // AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300.
    bool read_varint(std::uint64_t& value) {
        value = 0;
        for (int i = 0; i < 10; ++i) {
            if (pos_ == end_) return fail("invalid varint");
            const std::uint8_t byte = *pos_++;
            // Nine bytes supply 63 bits, so the tenth may add just bit 63. A larger byte would
            // overflow or carry a continuation bit, and refusing it means the loop never runs past
            // ten bytes.
            if (i == 9 && byte > 1) return fail("invalid varint");
            value |= std::uint64_t{byte & 0x7fu} << (7 * i);
            if ((byte & 0x80) == 0) return true;
        }
        return fail("invalid varint");
    }

    // A key is the field number shifted left by three, with the wire type below it: 0x1A is 26,
    // which splits into type 2 and number 3. Number 0 is refused because protobuf numbers fields
    // from 1.
    bool read_key(std::uint32_t& number, WireType& wire_type) {
        std::uint64_t key = 0;
        if (!read_varint(key)) return false;
        if (key > 0xffff'ffffu) return fail("invalid key value: " + std::to_string(key));
        if ((key & 7) > 5) return fail("invalid wire type value: " + std::to_string(key & 7));
        if ((key >> 3) == 0) return fail("invalid tag value: 0");
        wire_type = static_cast<WireType>(key & 7);
        number = static_cast<std::uint32_t>(key >> 3);
        return true;
    }

    // A length that must fit in what is left of the buffer.
    bool read_length(std::size_t& length) {
        std::uint64_t value = 0;
        if (!read_varint(value)) return false;
        // Compared in 64 bits before narrowing, so a huge length can't wrap to a small one.
        // Callers rely on this check when they add the length to the cursor without testing again.
        if (value > remaining()) return fail("buffer underflow");
        length = static_cast<std::size_t>(value);
        return true;
    }

    bool read_fixed(void* out, std::size_t size) {
        // Wire order is little-endian, as is the host.
        static_assert(std::endian::native == std::endian::little);
        // Compares sizes instead of forming pos_ + size first, since a pointer beyond the buffer's
        // end would already be undefined.
        if (remaining() < size) return fail("buffer underflow");
        // Copied bytewise because a value can start at an address that isn't aligned for its type.
        std::memcpy(out, pos_, size);
        pos_ += size;
        return true;
    }

    // Moves the cursor past one value without storing it. The number serves to match a group with
    // its end key, and the budget bounds how deeply unknown groups may nest.
    bool skip_field(WireType wire_type, std::uint32_t number, int budget) {
        if (budget == 0) return fail("recursion limit reached");
        switch (wire_type) {
            case WireType::Varint: {
                std::uint64_t ignored = 0;
                return read_varint(ignored);
            }
            case WireType::SixtyFourBit: return advance(8);
            case WireType::ThirtyTwoBit: return advance(4);
            case WireType::LengthDelimited: {
                std::size_t length = 0;
                if (!read_length(length)) return false;
                pos_ += length;
                return true;
            }
            case WireType::StartGroup:
                // A group has no length, so keys are read until its end key turns up. Inner groups
                // consume their own end keys in the recursive call, so an end key seen in this
                // loop must carry this group's number.
                for (;;) {
                    if (pos_ == end_) return fail("buffer underflow");
                    std::uint32_t inner_number = 0;
                    WireType inner_type{};
                    if (!read_key(inner_number, inner_type)) return false;
                    if (inner_type == WireType::EndGroup) {
                        if (inner_number != number) return fail("unexpected end group tag");
                        return true;
                    }
                    if (!skip_field(inner_type, inner_number, budget - 1)) return false;
                }
            case WireType::EndGroup: return fail("unexpected end group tag");
        }
        return fail("invalid wire type value");
    }

    bool advance(std::size_t size) {
        if (remaining() < size) return fail("buffer underflow");
        pos_ += size;
        return true;
    }

    // Picks the reader by wire type and field kind. A list of numbers is accepted both packed and
    // one element per key, whichever form the schema declares: for a repeated float, type 2 means
    // a packed run and type 5 a single element.
    bool merge_field(pb::Message& record, const FieldDescriptor& field, WireType wire_type, int budget) {
        const WireType expected = element_wire_type(field);
        // Strings, bytes and messages are LengthDelimited per element, so they're excluded here
        // and each occurrence adds one element.
        if (field.is_repeated() && wire_type == WireType::LengthDelimited &&
            expected != WireType::LengthDelimited) {
            return merge_packed(record, field);
        }
        if (wire_type != expected) {
            return fail(std::string("invalid wire type: ") + wire_type_name(wire_type) + " (expected " +
                        wire_type_name(expected) + ")");
        }
        if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) return merge_nested(record, field, budget);
        if (field.cpp_type() == FieldDescriptor::CPPTYPE_STRING) return merge_text(record, field);
        return merge_number(record, field);
    }

    // The wire gives the run's length in bytes, not its element count, so elements are read until
    // the limit. An element that straddles the limit is caught by the final comparison; a length
    // of 0 succeeds and adds nothing.
    bool merge_packed(pb::Message& record, const FieldDescriptor& field) {
        std::size_t length = 0;
        if (!read_length(length)) return false;
        const std::uint8_t* limit = pos_ + length;
        while (pos_ < limit) {
            if (!merge_number(record, field)) return false;
        }
        if (pos_ != limit) return fail("delimited length exceeded");
        return true;
    }

    // One number (varint, 32-bit or 64-bit by the field's type): set, or
    // appended to a list.
    bool merge_number(pb::Message& record, const FieldDescriptor& field) {
        const pb::Reflection& reflection = *record.GetReflection();
        // A single field that occurs again is overwritten, so the last occurrence wins, while a
        // list grows in wire order.
        const bool add = field.is_repeated();
        switch (field.cpp_type()) {
            case FieldDescriptor::CPPTYPE_FLOAT: {
                float value = 0;
                if (!read_fixed(&value, sizeof value)) return false;
                add ? reflection.AddFloat(&record, &field, value) : reflection.SetFloat(&record, &field, value);
                return true;
            }
            case FieldDescriptor::CPPTYPE_DOUBLE: {
                double value = 0;
                if (!read_fixed(&value, sizeof value)) return false;
                add ? reflection.AddDouble(&record, &field, value) : reflection.SetDouble(&record, &field, value);
                return true;
            }
            default: break;
        }
        std::uint64_t raw = 0;
        if (!read_varint(raw)) return false;
        // A negative int32 travels sign-extended to 64 bits. For -1 the raw value is all ones, its
        // low half is 0xFFFFFFFF, and the cast below turns that back into -1.
        const auto low32 = static_cast<std::uint32_t>(raw);
        switch (field.cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32: {
                const auto value = static_cast<std::int32_t>(low32);
                add ? reflection.AddInt32(&record, &field, value) : reflection.SetInt32(&record, &field, value);
                return true;
            }
            case FieldDescriptor::CPPTYPE_UINT32:
                add ? reflection.AddUInt32(&record, &field, low32) : reflection.SetUInt32(&record, &field, low32);
                return true;
            case FieldDescriptor::CPPTYPE_INT64: {
                const auto value = static_cast<std::int64_t>(raw);
                add ? reflection.AddInt64(&record, &field, value) : reflection.SetInt64(&record, &field, value);
                return true;
            }
            case FieldDescriptor::CPPTYPE_UINT64:
                add ? reflection.AddUInt64(&record, &field, raw) : reflection.SetUInt64(&record, &field, raw);
                return true;
            case FieldDescriptor::CPPTYPE_BOOL:
                add ? reflection.AddBool(&record, &field, raw != 0) : reflection.SetBool(&record, &field, raw != 0);
                return true;
            case FieldDescriptor::CPPTYPE_ENUM: {
                const auto value = static_cast<std::int32_t>(low32);
                // Passing the number instead of an enum descriptor needs no lookup, which could
                // fail for a number the schema doesn't list.
                add ? reflection.AddEnumValue(&record, &field, value) : reflection.SetEnumValue(&record, &field, value);
                return true;
            }
            default: return fail("unsupported field type");
        }
    }

    // Serves both string and bytes fields, but checks the encoding for string alone, as bytes may
    // hold arbitrary data. The check precedes the copy, so a refused value leaves the field
    // untouched.
    bool merge_text(pb::Message& record, const FieldDescriptor& field) {
        std::size_t length = 0;
        if (!read_length(length)) return false;
        const std::span<const std::uint8_t> bytes(pos_, length);
        if (field.type() == FieldDescriptor::TYPE_STRING && !is_valid_utf8(bytes)) {
            return fail("invalid string value: data is not UTF-8 encoded");
        }
        std::string value(reinterpret_cast<const char*>(pos_), length);
        pos_ += length;
        const pb::Reflection& reflection = *record.GetReflection();
        if (field.is_repeated()) {
            reflection.AddString(&record, &field, std::move(value));
        } else {
            reflection.SetString(&record, &field, std::move(value));
        }
        return true;
    }

    bool merge_nested(pb::Message& record, const FieldDescriptor& field, int budget) {
        // The budget counts the levels still allowed below this record. With 1 left, a nested
        // record is decoded with 0, and a further record inside it fails here.
        if (budget == 0) return fail("recursion limit reached");
        std::size_t length = 0;
        // Read before the record is touched, so a bad length doesn't leave an empty element or a
        // switched oneof behind.
        if (!read_length(length)) return false;
        const pb::Reflection& reflection = *record.GetReflection();
        // MutableMessage keeps the value already there, so a repeated
        // occurrence (or the oneof alternative already held) merges into it;
        // another oneof alternative replaces the held one.
        pb::Message* nested = field.is_repeated() ? reflection.AddMessage(&record, &field)
                                                  : reflection.MutableMessage(&record, &field);
        // The limit is computed here, while the cursor still stands at the first content byte;
        // merge then moves the cursor up to it.
        return merge(*nested, pos_ + length, budget - 1);
    }

    // Next unread byte; it never passes end_, which remaining() depends on for its unsigned
    // result.
    const std::uint8_t* pos_;
    const std::uint8_t* end_;
    // The failing read sets the description, and the enclosing merges add the path.
    DecodeError error_;
};

// The record as it is written: itself when every required field is set,
// otherwise a copy with the absent ones at their defaults.
const pb::Message& record_to_write(const pb::Message& record, std::unique_ptr<pb::Message>& filled) {
    // IsInitialized looks into nested records too, so a complete record is written without a copy.
    // Otherwise the caller's pointer owns the copy and must outlive the returned reference.
    if (record.IsInitialized()) return record;
    filled.reset(record.New());
    filled->CopyFrom(record);
    fill_required_fields(*filled);
    return *filled;
}

}  // namespace

// Returns nullopt on success. Fields merged before a failure remain in the record, so a caller
// that gets an error shouldn't use it. Empty input succeeds and leaves the required fields set.
std::optional<DecodeError> merge_message(std::span<const std::uint8_t> bytes, pb::Message& record,
                                         int nesting_budget) {
    Decoder decoder(bytes.data(), bytes.data() + bytes.size());
    if (decoder.merge(record, bytes.data() + bytes.size(), nesting_budget)) return std::nullopt;
    return decoder.take_error();
}

// Completes this level first, then descends into each record that is present, whether single or in
// a list. An absent optional record stays absent, because creating it would change what is
// encoded.
void fill_required_fields(pb::Message& record) {
    fill_own_required_fields(record);
    const pb::Descriptor& descriptor = *record.GetDescriptor();
    const pb::Reflection& reflection = *record.GetReflection();
    for (int i = 0; i < descriptor.field_count(); ++i) {
        const FieldDescriptor& field = *descriptor.field(i);
        if (field.cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
        if (field.is_repeated()) {
            for (int j = 0; j < reflection.FieldSize(record, &field); ++j) {
                fill_required_fields(*reflection.MutableRepeatedMessage(&record, &field, j));
            }
        } else if (reflection.HasField(record, &field)) {
            fill_required_fields(*reflection.MutableMessage(&record, &field));
        }
    }
}

// Counts the defaults that encoding would add, so the result agrees with the size of
// encode_message's output for the same record.
std::size_t encoded_length(const pb::Message& record) {
    std::unique_ptr<pb::Message> filled;
    return record_to_write(record, filled).ByteSizeLong();
}

std::vector<std::uint8_t> encode_message(const pb::Message& record) {
    std::unique_ptr<pb::Message> filled;
    const pb::Message& source = record_to_write(record, filled);
    // ByteSizeLong also caches the sizes of nested records, and the serializer below writes those
    // as length prefixes. It must therefore run on this same object, with no change to it in
    // between.
    std::vector<std::uint8_t> out(source.ByteSizeLong());
    source.SerializeWithCachedSizesToArray(out.data());
    return out;
}

// The span must be exactly encoded_length(record) bytes long. The assert is the one check on this;
// the serializer gets a bare pointer and writes the full encoding.
void encode_message_into(const pb::Message& record, std::span<std::uint8_t> out) {
    std::unique_ptr<pb::Message> filled;
    const pb::Message& source = record_to_write(record, filled);
    // Needed even where the assert is compiled out, as the call fills the size cache for the next
    // step.
    [[maybe_unused]] const std::size_t size = source.ByteSizeLong();
    assert(size == out.size());
    source.SerializeWithCachedSizesToArray(out.data());
}

// The lead byte fixes the sequence length and the range allowed for the second byte; later bytes
// need only the form 10xxxxxx. E2 82 AC passes as three bytes, while E0 80 80 fails because its
// second byte is below A0. Empty input is valid.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint8_t second_low = 0x80;
        std::uint8_t second_high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead == 0xe0) {
            length = 3, second_low = 0xa0;  // no overlong three-byte forms
        } else if (lead == 0xed) {
            length = 3, second_high = 0x9f;  // no surrogates
        } else if (lead >= 0xe1 && lead <= 0xef) {
            length = 3;
        } else if (lead == 0xf0) {
            length = 4, second_low = 0x90;  // no overlong four-byte forms
        } else if (lead >= 0xf1 && lead <= 0xf3) {
            length = 4;
        } else if (lead == 0xf4) {
            length = 4, second_high = 0x8f;  // nothing above U+10FFFF
        } else {
            return false;  // continuation byte, overlong C0/C1, or F5..FF
        }
        // Guards the indexing below: from here on the whole sequence, at least two bytes, lies
        // inside the span.
        if (n - i < length) return false;
        if (bytes[i + 1] < second_low || bytes[i + 1] > second_high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if ((bytes[i + k] & 0xc0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

}  // namespace mumble_protocol
