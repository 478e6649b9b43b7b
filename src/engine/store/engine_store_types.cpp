// Reflected descriptions of the store's documents.
#include <stddef.h>

#include "engine/store/engine_store.h"

// Describes the store's documents as tables of fields, so that generic code can read and write
// them by name, kind, offset and size. The macros take offsets and sizes from the structs
// themselves, so a changed layout needs no edit here, but a new member is unknown until it gets
// its own entry. Each field array feeds one TypeDesc, and a list of structs points to the TypeDesc
// of its elements. ENGINE_STORE_TYPES then gathers them all.
#define STORE_FIELD(Type, member) .offset = (u32)offsetof(Type, member), .size = (u64)sizeof(((Type *)nullptr)->member)
#define STORE_HEADER(Type) {.name = "header", .kind = FIELD_ASSET_HEADER, STORE_FIELD(Type, header)}
// The member's own name becomes the field's name, so renaming the struct member also renames the
// described field.
#define STORE_TEXT(Type, member) {.name = #member, .kind = FIELD_TEXT, STORE_FIELD(Type, member), .blob_string = 1}
// Elements of this list are texts, which element_kind states; the lists of structs below give a
// TypeDesc of their own in `.type` instead.
#define STORE_TEXT_LIST(Type, member)                                                                             \
    {.name = #member, .kind = FIELD_ARRAY, STORE_FIELD(Type, member), .type = &TYPE_DESC_STRING_BLOB,             \
     .element_kind = FIELD_TEXT, .blob_array = 1}
// The values are positional and must follow the member order of TypeDesc. Name is also hashed, so
// changing the string changes the type's identity and breaks lookups by the old name.
#define STORE_TYPE(Name, Type, fields)                                                                            \
    {Name, sizeof(Type), alignof(Type), JX_COUNT(fields), fields, reflect_name_hash(Name)}

// engine_store_config_text fills these two texts one by one, so a new setting needs an entry here
// and a line there to be saved.
static const FieldDesc HUB_CONFIG_FIELDS[] = {
    STORE_HEADER(JxHubConfig),
    STORE_TEXT(JxHubConfig, default_version),
    STORE_TEXT(JxHubConfig, install_choice),
};
const TypeDesc TYPE_JX_HUB_CONFIG = STORE_TYPE("JxHubConfig", JxHubConfig, HUB_CONFIG_FIELDS);

static const FieldDesc SDK_MANIFEST_FIELDS[] = {
    STORE_HEADER(JxSdkManifest),         STORE_TEXT(JxSdkManifest, version),  STORE_TEXT(JxSdkManifest, git_sha),
    STORE_TEXT(JxSdkManifest, built_at), STORE_TEXT(JxSdkManifest, platform), STORE_TEXT(JxSdkManifest, mode),
};
const TypeDesc TYPE_JX_SDK_MANIFEST = STORE_TYPE("JxSdkManifest", JxSdkManifest, SDK_MANIFEST_FIELDS);

// `files` and `prune_dirs` drive component removal: both hold paths relative to the engine folder,
// and a receipt with no `files` is refused.
static const FieldDesc COMPONENT_RECEIPT_FIELDS[] = {
    STORE_HEADER(JxComponentReceipt),
    STORE_TEXT(JxComponentReceipt, name),
    STORE_TEXT(JxComponentReceipt, version),
    STORE_TEXT(JxComponentReceipt, git_sha),
    STORE_TEXT(JxComponentReceipt, built_at),
    STORE_TEXT_LIST(JxComponentReceipt, files),
    STORE_TEXT_LIST(JxComponentReceipt, prune_dirs),
};
const TypeDesc TYPE_JX_COMPONENT_RECEIPT =
    STORE_TYPE("JxComponentReceipt", JxComponentReceipt, COMPONENT_RECEIPT_FIELDS);

// `revision` is a plain number inside the struct, so it is written out; STORE_TEXT would mark it
// as a blob string.
static const FieldDesc TEMPLATE_RECEIPT_FIELDS[] = {
    STORE_HEADER(JxTemplateReceipt),
    STORE_TEXT(JxTemplateReceipt, name),
    STORE_TEXT(JxTemplateReceipt, engine_version),
    {.name = "revision", .kind = FIELD_U32, STORE_FIELD(JxTemplateReceipt, revision)},
    STORE_TEXT(JxTemplateReceipt, sha512),
};
const TypeDesc TYPE_JX_TEMPLATE_RECEIPT = STORE_TYPE("JxTemplateReceipt", JxTemplateReceipt, TEMPLATE_RECEIPT_FIELDS);

// There is no header entry because this type is described as an element of a release's
// `components` list.
static const FieldDesc RELEASE_COMPONENT_FIELDS[] = {
    STORE_TEXT(JxReleaseComponent, name),
    STORE_TEXT(JxReleaseComponent, url),
    STORE_TEXT(JxReleaseComponent, sha512),
    {.name = "size_bytes", .kind = FIELD_U64, STORE_FIELD(JxReleaseComponent, size_bytes)},
    {.name = "required", .kind = FIELD_BOOL, STORE_FIELD(JxReleaseComponent, required)},
};
const TypeDesc TYPE_JX_RELEASE_COMPONENT =
    STORE_TYPE("JxReleaseComponent", JxReleaseComponent, RELEASE_COMPONENT_FIELDS);

static const FieldDesc RELEASE_FIELDS[] = {
    STORE_TEXT(JxRelease, version),
    STORE_TEXT(JxRelease, platform),
    STORE_TEXT(JxRelease, git_sha),
    STORE_TEXT(JxRelease, built_at),
    {.name = "components", .kind = FIELD_ARRAY, STORE_FIELD(JxRelease, components), .type = &TYPE_JX_RELEASE_COMPONENT,
     .blob_array = 1},
};
const TypeDesc TYPE_JX_RELEASE = STORE_TYPE("JxRelease", JxRelease, RELEASE_FIELDS);

// The lists nest: this document holds releases and each release holds components, every step
// leading to the next type through `.type`.
static const FieldDesc RELEASES_MANIFEST_FIELDS[] = {
    STORE_HEADER(JxReleasesManifest),
    STORE_TEXT(JxReleasesManifest, key_id),
    {.name = "releases", .kind = FIELD_ARRAY, STORE_FIELD(JxReleasesManifest, releases), .type = &TYPE_JX_RELEASE,
     .blob_array = 1},
};
const TypeDesc TYPE_JX_RELEASES_MANIFEST =
    STORE_TYPE("JxReleasesManifest", JxReleasesManifest, RELEASES_MANIFEST_FIELDS);

static const FieldDesc UPDATE_POLICY_FIELDS[] = {
    STORE_HEADER(JxUpdatePolicy),
    STORE_TEXT(JxUpdatePolicy, product),
    STORE_TEXT(JxUpdatePolicy, min_version),
};
const TypeDesc TYPE_JX_UPDATE_POLICY = STORE_TYPE("JxUpdatePolicy", JxUpdatePolicy, UPDATE_POLICY_FIELDS);

// The count is fixed by ENGINE_STORE_TYPE_COUNT. Too many entries fail to compile, but too few
// leave null pointers at the end, so change both together.
const TypeDesc *const ENGINE_STORE_TYPES[ENGINE_STORE_TYPE_COUNT] = {
    &TYPE_JX_HUB_CONFIG,        &TYPE_JX_SDK_MANIFEST, &TYPE_JX_COMPONENT_RECEIPT, &TYPE_JX_TEMPLATE_RECEIPT,
    &TYPE_JX_RELEASE_COMPONENT, &TYPE_JX_RELEASE,      &TYPE_JX_RELEASES_MANIFEST, &TYPE_JX_UPDATE_POLICY,
};

// `text` is measured up to its terminator. `field` should lie in a record allocated from the same
// builder, as in engine_store_config_text.
void engine_store_blob_string(BlobBuilder *b, StringBlob *field, const char *text) {
    String s = str(text);
    blob_builder_string(b, field, s.value, s.len);
}
