#include "Shared/codec/FrameCodec.h"
#include "Shared/records/ControlMessage.h"
#include "Shared/records/ControlMessageType.h"
#include "Support/Printers.h"

#include <gtest/gtest.h>

using vl::ControlMessage;
using V = vl::MessagePackValue;

TEST(ControlMessage, TypeAndStringReadOnlyStrings) {
    EXPECT_EQ(ControlMessage{}.type(), "");
    EXPECT_EQ((ControlMessage{{{"t", V::fromUInt(3)}}}.type()), "");
    EXPECT_EQ((ControlMessage{{{"t", V::fromString("attach_ok")}}}.type()), vl::ControlMessageType::attachOk);

    const ControlMessage message{{{"message", V::fromString("")}, {"sid", V::fromUInt(7)}}};
    EXPECT_EQ(message.string("message"), QString(""));
    EXPECT_EQ(message.string("sid"), std::nullopt);
    EXPECT_EQ(message.string("absent"), std::nullopt);
}

TEST(ControlMessage, ParameterlessRequestsAreBuiltOnce) {
    EXPECT_EQ(ControlMessage::sessionListRequest(), (V::Map{{"t", V::fromString("session_list")}}));
    EXPECT_EQ(ControlMessage::configGetRequest(), (V::Map{{"t", V::fromString("config_get")}}));
    EXPECT_EQ(ControlMessage::agentsRequest(), (V::Map{{"t", V::fromString("agents")}}));
    EXPECT_EQ(&ControlMessage::sessionListRequest(), &ControlMessage::sessionListRequest());
    EXPECT_EQ(vl::FrameCodec::control(ControlMessage::sessionListRequest()),
              QByteArray::fromHex("0081a174ac") + "session_list");
}
