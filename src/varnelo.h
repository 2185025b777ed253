#pragma once

int runVarnelo();
