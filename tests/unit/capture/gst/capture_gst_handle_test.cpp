#include <gst/gst.h>
#include <gtest/gtest.h>

#include "capture/gst/gst_handle.h"

namespace capture {
namespace {

class GstHandleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

int RefCount(GstElement* element) { return GST_OBJECT_REFCOUNT_VALUE(element); }

// Each case ends with one reference held by the test itself; the handle must give back
// exactly what it took.
TEST_F(GstHandleTest, ShareAndAdopt_LeaveTheObjectWithTheReferencesTheyTook) {
    struct Case {
        const char* what;
        bool floating;
        bool adopt;
    };
    for (const Case& c :
         {Case{"share a floating object", true, false}, Case{"share an owned object", false, false},
          Case{"adopt a floating object", true, true}}) {
        SCOPED_TRACE(c.what);
        GstElement* element = gst_element_factory_make("identity", nullptr);
        ASSERT_NE(element, nullptr);
        if (!c.floating) gst_object_ref_sink(element);  // the test's own reference
        {
            ElementHandle handle =
                c.adopt ? ElementHandle::Adopt(element) : ElementHandle::Share(element);
            EXPECT_FALSE(g_object_is_floating(element));
            EXPECT_EQ(RefCount(element), c.floating ? 1 : 2);
            if (c.floating) gst_object_ref(element);  // keep it past the handle
        }
        EXPECT_EQ(RefCount(element), 1);
        gst_object_unref(element);
    }
}

}  // namespace
}  // namespace capture
