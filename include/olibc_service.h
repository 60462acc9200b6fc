// Service configuration store: every service is described by a JSON file in
// up to three layers (shipped default, administrator override, run-time
// state). The store reads, checks, merges and writes those files; it keeps no
// state of its own between calls.
//
// JSON objects returned here belong to the caller, who releases them with
// json_object_put. String lists are the caller's; the store only appends to
// them, through the address of the caller's handle, since appending may move
// the list.
#pragma once

#include <cstdint>

#include <json-c/json.h>

#include "olibc_list.h"

// Layer numbers.
enum : int {
    OLIBC_SERVICE_CFG_DEFAULT = 0,   // "/usr/orva/etc/orvaservice.d/%s.cfg"
    OLIBC_SERVICE_CFG_OVERRIDE = 1,  // "/usr/orva/etc/orvaservice.override/%s.cfg"
    OLIBC_SERVICE_CFG_RUNTIME = 2,   // "/run/orvaservice/service/%s.cfg"
};

constexpr const char* OLIBC_SERVICE_CFG_DIR = "/usr/orva/etc/orvaservice.d";
constexpr const char* OLIBC_SERVICE_CFG_ERROR_DIR = "/usr/orva/etc/orvaservice.d/error";

// List items ("config info"); a request names exactly one.
enum : uint32_t {
    OLIBC_SERVICE_CFG_INFO_VOLUME = 0x1,         // "required_resource"."volume", override
    OLIBC_SERVICE_CFG_INFO_SHARE = 0x2,          // "required_resource"."share", override
    OLIBC_SERVICE_CFG_INFO_UPSTART = 0x4,        // "init_job_map"."upstart", override
    OLIBC_SERVICE_CFG_INFO_SYSV = 0x8,           // "init_job_map"."sysv", override
    OLIBC_SERVICE_CFG_INFO_REQUIRED = 0x10,      // "required_orvaservice", override
    OLIBC_SERVICE_CFG_INFO_CONFLICT = 0x20,      // "conflict_orvaservice", override
    OLIBC_SERVICE_CFG_INFO_FIREWALL = 0x40,      // "firewall_section_map", override
    OLIBC_SERVICE_CFG_INFO_CUSTOM = 0x80,        // "custom", run-time
    OLIBC_SERVICE_CFG_INFO_REQUEST = 0x100,      // "request_service", override
};

// Run keys.
enum : int {
    OLIBC_SERVICE_RUNKEY_ENABLED = 1,
    OLIBC_SERVICE_RUNKEY_DISABLED = 2,
    OLIBC_SERVICE_RUNKEY_PAUSED = 3,
};

// Names of the services with a valid default file; 0 or -1.
int OLIBCServiceEnum(OLIBCSzList** pList);
// 1 when the run key is 1 or 3, else 0 (also on any failure).
int OLIBCServiceIsEnabled(const char* name);
// 1 when the merged "is_package" is exactly "yes", else 0.
int OLIBCServiceIsPackage(const char* name);
// Appends the item's strings from the merged configuration; 0 or -1.
int OLIBCServiceCfgConfigInfoGet(const char* name, uint32_t item, OLIBCSzList** pList);
// Replaces the item in the layer it belongs to; a null or empty list removes
// it. 0 or -1.
int OLIBCServiceCfgConfigInfoSet(const char* name, uint32_t item, const OLIBCSzList* list);
// Full paths of the valid default files; invalid ones are moved into the
// "error" sub-directory. 0 or -1.
int OLIBCServiceCfgEnum(OLIBCSzList** pList);
// 0 when the default file at path has the expected shape, else -1.
int OLIBCServiceCfgValidate(const char* path);
// The layer's path for the service into buf; 0 or -1.
int OLIBCServiceCfgConfigPathGet(int layer, const char* name, char* buf, int32_t size);
// The layer's top-level object (an absent override or run-time file gives an
// empty object), or null.
json_object* OLIBCServiceCfgRootObjectGetByType(const char* name, int layer);
// The merged configuration, or null.
json_object* OLIBCServiceCfgRootObjectGet(const char* name);
// Puts every top-level member of source into target, replacing members with
// the same key.
void OLIBCServiceCfgObjectMerge(json_object* source, json_object* target);
// Writes object, pretty-printed, over path (atomically, mode 0644); 0 or -1.
int OLIBCServiceCfgRootObjectSetByPath(const char* path, json_object* object);
// Writes object as the service's layer file; 0 or -1.
int OLIBCServiceCfgRootObjectSet(const char* name, json_object* object, int layer);
// 1 with the merged configuration's string value of key in buf (cut to fit),
// 0 when the key is absent, -1 on failure.
int OLIBCServiceCfgStringValueGet(const char* name, const char* key, char* buf, int32_t size);
// 0 with the run key in *out, -1 when it cannot be worked out.
int OLIBCServiceCfgServiceRunkeyGet(const char* name, int* out);
// Appends the strings of object's array member key that the list does not
// hold yet; the list's entry count, 0 when the key is absent or not an array,
// -1 on failure.
int OLIBCServiceCfgListGetFromArray(json_object* object, const char* key, OLIBCSzList** pList);
