#pragma once
// Owning pointers for GLib's and GObject's values, released the way GLib says.
#include <glib-object.h>
#include <glib.h>

#include "base/owned_ptr.h"

namespace vantrel {

using textPtr = ownedPtr<gchar, g_free>;
using errorPtr = ownedPtr<GError, g_error_free>;
using variantPtr = ownedPtr<GVariant, g_variant_unref>;
using uriPtr = ownedPtr<GUri, g_uri_unref>;
using contextPtr = ownedPtr<GMainContext, g_main_context_unref>;
using loopPtr = ownedPtr<GMainLoop, g_main_loop_unref>;
// Any GObject (a GDBusConnection, a GCancellable, …): one reference.
template <class T>
using objectPtr = ownedPtr<T, g_object_unref>;

}  // namespace vantrel
