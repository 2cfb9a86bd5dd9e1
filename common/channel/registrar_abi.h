/* The C boundary between a plugin library and its host. Both sides may use different C
 * runtimes with separate heaps, so nothing allocated on one side is ever freed on the
 * other: bytes cross as (pointer, length), are valid only during the call that carries
 * them, and are copied by the receiver. The registrar owns every plugin handed to it and
 * destroys it, through the plugin's own destroy function, when the registrar goes away. */
#ifndef VELK_CHANNEL_REGISTRAR_ABI_H
#define VELK_CHANNEL_REGISTRAR_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised when a field changes meaning; new fields are only ever appended (structSize). */
#define VELK_REGISTRAR_ABI_VERSION 1u

/* Sends the reply of one message. Valid only until the message handler returns; the first
 * call counts, later ones are ignored. An empty reply means "not implemented". */
typedef void (*VelkReplyFunction)(void* replyContext, const uint8_t* data, size_t size);

/* Handles one message of a channel; replies exactly once before returning. */
typedef void (*VelkMessageHandler)(void* handlerContext, const uint8_t* message, size_t size,
                                   VelkReplyFunction reply, void* replyContext);

/* Destroys an object the registrar owns; runs inside the module that created it. */
typedef void (*VelkDestroyFunction)(void* object);

typedef struct VelkPluginRegistrar {
    uint32_t structSize; /* sizeof(VelkPluginRegistrar) as the host compiled it */
    uint32_t abiVersion; /* VELK_REGISTRAR_ABI_VERSION */
    void* hostContext;
    /* Installs (or, with a null handler, removes) the handler of a channel. `channel` is
     * NUL-terminated UTF-8. Returns 0 on success. */
    int32_t (*setMessageHandler)(void* hostContext, const char* channel, VelkMessageHandler handler,
                                 void* handlerContext);
    /* Hands `plugin` to the registrar, which calls destroy(plugin) when it is destroyed,
     * after the plugin's handlers have been removed. */
    void (*adoptPlugin)(void* hostContext, void* plugin, VelkDestroyFunction destroy);
} VelkPluginRegistrar;

/* The registration export of a plugin library. The registrar pointer is valid only during
 * the call. */
typedef void (*VelkRegisterWithRegistrarFunction)(VelkPluginRegistrar* registrar);

#if defined(_WIN32)
#define VELK_PLUGIN_EXPORT __declspec(dllexport)
#else
#define VELK_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
}
#endif

#endif
