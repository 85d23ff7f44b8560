// The compiled message descriptors must match the committed message table
// field for field, in both directions.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "mumble_protocol/control_message.hpp"
#include "mumble_protocol/mumble_proto.pb.h"
#include "mumble_protocol/mumble_udp.pb.h"

namespace mumble_protocol {
namespace {

namespace pb = google::protobuf;

struct TableField {
    int number = 0;
    std::string name;
    std::string type;
    std::string label;
    std::string options;
};

struct TableMessage {
    std::string package;
    std::string path;
    std::optional<int> type_id;
    std::vector<TableField> fields;
};

std::vector<TableMessage> read_table() {
    std::ifstream in(MUMBLE_PROTOCOL_TABLE_FILE);
    EXPECT_TRUE(in.good()) << MUMBLE_PROTOCOL_TABLE_FILE;
    std::vector<TableMessage> messages;
    std::string package;
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string first;
        if (!(words >> first)) continue;
        if (first == "file") {
            words >> package;
        } else if (first == "message") {
            TableMessage message{package, {}, std::nullopt, {}};
            words >> message.path;
            int id = 0;
            if (words >> id) message.type_id = id;
            messages.push_back(message);
        } else {
            TableField field;
            field.number = std::stoi(first);
            words >> field.name >> field.type >> field.label;
            std::getline(words, field.options);
            if (!field.options.empty() && field.options.front() == ' ') field.options.erase(0, 1);
            messages.back().fields.push_back(field);
        }
    }
    return messages;
}

std::string type_of(const pb::FieldDescriptor& field, const std::string& package) {
    if (field.message_type() != nullptr) return field.message_type()->full_name().substr(package.size() + 1);
    return field.type_name();
}

std::string label_of(const pb::FieldDescriptor& field) {
    if (field.real_containing_oneof() != nullptr) return "oneof=" + field.real_containing_oneof()->name();
    if (field.is_packed()) return "packed";
    if (field.is_repeated()) return "repeated";
    return field.is_required() ? "required" : "optional";
}

std::string options_of(const pb::FieldDescriptor& field) {
    if (!field.has_default_value()) return "";
    if (field.cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL) {
        return std::string("default=") + (field.default_value_bool() ? "true" : "false");
    }
    return "default=?";
}

void collect_paths(const pb::Descriptor& message, const std::string& package, std::set<std::string>& paths) {
    paths.insert(message.full_name().substr(package.size() + 1));
    for (int i = 0; i < message.nested_type_count(); ++i) collect_paths(*message.nested_type(i), package, paths);
}

std::set<std::string> compiled_paths(const pb::FileDescriptor& file) {
    std::set<std::string> paths;
    for (int i = 0; i < file.message_type_count(); ++i) collect_paths(*file.message_type(i), file.package(), paths);
    return paths;
}

TEST(DescriptorTable, EveryTableFieldIsCompiledAsWritten) {
    const std::map<std::string, const pb::FileDescriptor*> files = {
        {"mumble_proto", mumble_proto::Version::descriptor()->file()},
        {"mumble_udp", mumble_udp::Audio::descriptor()->file()},
    };
    const std::vector<TableMessage> table = read_table();
    ASSERT_FALSE(table.empty());
    std::map<std::string, std::set<std::string>> table_paths;
    for (const TableMessage& message : table) {
        SCOPED_TRACE(message.package + "." + message.path);
        table_paths[message.package].insert(message.path);
        const pb::Descriptor* descriptor =
            files.at(message.package)->pool()->FindMessageTypeByName(message.package + "." + message.path);
        ASSERT_NE(descriptor, nullptr);
        EXPECT_EQ(descriptor->field_count(), static_cast<int>(message.fields.size()));
        for (const TableField& row : message.fields) {
            SCOPED_TRACE(row.name);
            const pb::FieldDescriptor* field = descriptor->FindFieldByNumber(row.number);
            ASSERT_NE(field, nullptr);
            EXPECT_EQ(field->name(), row.name);
            EXPECT_EQ(type_of(*field, message.package), row.type);
            EXPECT_EQ(label_of(*field), row.label);
            EXPECT_EQ(options_of(*field), row.options);
        }
    }
    for (const auto& [package, file] : files) {
        EXPECT_EQ(compiled_paths(*file), table_paths[package]) << package;
    }
}

TEST(DescriptorTable, TypeIdsOfTheTableAreTheControlMessageTypes) {
    std::map<int, std::string> table_ids;
    for (const TableMessage& message : read_table()) {
        if (message.type_id) table_ids[*message.type_id] = message.path;
    }
    std::map<int, std::string> compiled_ids;
    for (MessageType type : kAllMessageTypes) {
        if (type != MessageType::UdpTunnel) compiled_ids[type_id(type)] = std::string(message_type_name(type));
    }
    EXPECT_EQ(compiled_ids, table_ids);
}

}  // namespace
}  // namespace mumble_protocol
