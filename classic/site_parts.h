#pragma once

// The steps of a kernel site's pass that gpu/site.cpp and the tests share;
// not installed: programs run sites through runKernel and iterateKernel.

#include <string>

#include "site.h"

// The complete fragment shader of `body` with destination `dest`: every
// array of dest's context declared, then the context's prelude.
std::string fragmentSource(const GpuArray& dest, const char* body);

// Builds the site's program if needed; refuses (gpgpu::Error) another
// destination or body than it was built for. A failed build leaves the site
// unbuilt.
void prepareKernel(KernelSite& site, GpuArray& dest, const char* body);

void bindUniforms(GpuArray& dest, GLhandleARB program);
void bindSourceArray(GLhandleARB program, gpgpu::Array& array, const std::string& name, int unit);
void setScaleUniform(GLhandleARB program, gpgpu::Array& array, const std::string& name);
