#version 450
#extension GL_GOOGLE_include_directive : require
#include "ui_quad.glsl"
